/*
 * Tests loggable_json_error, which turns a JSON error into log text that keeps the message's shape
 * and position but leaves out any quoted input values.
 */
#include "exits/json_error_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/json.h"

namespace quelt::exits {
namespace {

using Kind = json::JsonError::Kind;

TEST(LoggableJsonError, DropsQuotedValuesAndKeepsPositions) {
  struct Row {
    json::JsonError error;
    std::string text;
  };
  const std::vector<Row> rows = {
      {{Kind::Syntax, "expected value", 3, 7}, "expected value at line 3 column 7"},
      {{Kind::Data, "missing field `token`", 12, 1}, "missing field `token` at line 12 column 1"},
      {{Kind::Data, "duplicate field `key`", 2, 9}, "duplicate field `key` at line 2 column 9"},
      {{Kind::Data, "invalid length 2, expected 3", 0, 0}, "invalid length 2, expected 3"},
      {{Kind::Data, "invalid type: string \"s3cr3t, expected x\", expected u16", 4, 30},
       "invalid type, expected u16 at line 4 column 30"},
      {{Kind::Data, "invalid value: integer `70000`, expected u16", 1, 5},
       "invalid value, expected u16 at line 1 column 5"},
      {{Kind::Data, "unknown variant `hunter2`, expected `a` or `b`", 1, 2},
       "unknown variant, expected `a` or `b` at line 1 column 2"},
      {{Kind::Data, "some custom text with a secret", 1, 1}, "invalid data at line 1 column 1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.error.message);
    EXPECT_EQ(loggable_json_error(row.error), row.text);
  }
}

}  // namespace
}  // namespace quelt::exits
