#pragma once
// Rule documents written inline in the tests as YAML.

#include <gtest/gtest.h>

#include <string_view>

#include "platform/json.h"
#include "platform/yaml.h"

namespace quelt::rules {

// `text` read in document order; a failed read fails the test.
inline json::OrderedValue ordered(std::string_view text) {
  auto value = yaml::read_ordered(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : json::OrderedValue();
}

}  // namespace quelt::rules
