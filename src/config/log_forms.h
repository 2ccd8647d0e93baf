#pragma once
// Value forms the generator's log lines share.

#include <fmt/format.h>

#include <optional>
#include <string>

namespace quelt::config {

// "Some(7890)", "None".
template <class T>
std::string optional_debug(const std::optional<T>& value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

}  // namespace quelt::config
