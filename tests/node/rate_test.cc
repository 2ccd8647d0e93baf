/*
 * Table tests for parse_rate_from_name, which combines a known rate with a multiplier written in a
 * node name, and for format_rate_label, which turns a rate into its display text.
 */
#include "node/rate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace quelt::node {
namespace {

// A known rate of 1 gives way to a rate in the name. Other known rates that are finite and not
// negative are kept, zero included. Negative, NaN or infinite known rates are dropped in favour of
// the name, or give none. In names, × is tried before x, and a number right after a marker before
// one right before it. Zero and malformed numbers such as 1.2.3 give none.
TEST(RateFromName, MarkersInOrderAfterThenBefore) {
  struct Row {
    std::optional<double> known;
    std::string name;
    std::optional<double> expected;
  };
  const double nan = std::nan("");
  const Row rows[] = {
      {std::nullopt, "HK 01 ×1.5", 1.5},
      {std::nullopt, "Node 3X 2x", 2.0},
      {std::nullopt, "x2 ×3", 3.0},
      {std::nullopt, "[2x]", 2.0},
      {std::nullopt, "Proxy 2x", 2.0},
      {std::nullopt, "倍率x.5", 0.5},
      {std::nullopt, "5.x", 5.0},
      {std::nullopt, "HK 0x", std::nullopt},
      {std::nullopt, "1.2.3x", std::nullopt},
      {std::nullopt, "×", std::nullopt},
      {std::nullopt, "x", std::nullopt},
      {std::nullopt, "香港 01", std::nullopt},
      {1.0, "2x", 2.0},
      {1.0, "1x", 1.0},
      {1.0, "香港", 1.0},
      {1.5, "2x", 1.5},
      {0.0, "2x", 0.0},
      {-0.0, "2x", 0.0},
      {-1.0, "2x", 2.0},
      {nan, "2x", 2.0},
      {std::numeric_limits<double>::infinity(), "2x", 2.0},
      {-1.0, "香港", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(parse_rate_from_name(row.known, row.name), row.expected);
  }
}

// Whole rates print bare. Other rates get one digit with ties going to the even digit, so 0.25,
// 0.75 and 1.25 give 0.2, 0.8 and 1.2. 0.96 rounds to 1.0 but keeps its digit. Huge and infinite
// values saturate at the 64-bit integer limits, and NaN prints as NaN.
TEST(RateLabel, WholeRatesBareOthersWithOneDigit) {
  struct Row {
    double rate;
    const char* label;
  };
  const Row rows[] = {
      {1, "1x"},
      {2, "2x"},
      {0, "0x"},
      {10, "10x"},
      {1.5, "1.5x"},
      {0.25, "0.2x"},
      {0.75, "0.8x"},
      {1.25, "1.2x"},
      {0.96, "1.0x"},
      {-0.5, "-0.5x"},
      {1e300, "9223372036854775807x"},
      {std::numeric_limits<double>::infinity(), "9223372036854775807x"},
      {-std::numeric_limits<double>::infinity(), "-9223372036854775808x"},
      {std::nan(""), "NaNx"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(format_rate_label(row.rate), row.label);
  }
}

}  // namespace
}  // namespace quelt::node
