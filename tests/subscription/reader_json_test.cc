/*
 * Tests the JSON readers that turn loosely typed subscription values into a boolean, a port,
 * reserved bytes, a bandwidth figure and a REALITY config. Each case parses literal JSON text
 * through the local parsed helper. It then compares the reader's optional result with the expected
 * one, so a missing result and a wrong value both fail.
 */
#include "subscription/reader_json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quelt::subscription {
namespace {

// When the text does not parse, this records a failure that names the text and still returns a
// default Value, so the reader under test runs and reports its own result.
json::Value parsed(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : json::Value();
}

TEST(JsonTruthy, TrueOnlyForTrueOneAndTheirTexts) {
  // Strings are compared without regard to case and with surrounding spaces trimmed, as the " TRUE
  // " row shows; among numbers only an exact 1 counts.
  for (std::string_view text : {"true", "1", "\"1\"", "\" TRUE \"", "\"True\""}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(json_truthy(parsed(text)));
  }
  for (std::string_view text :
       {"false", "0", "1.0", "2", "-1", "\"yes\"", "\"on\"", "null", "[1]", "{}", "\"\""}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(json_truthy(parsed(text)));
  }
}

TEST(JsonPort, ReadsNumbersAndDecimalTexts) {
  struct Row {
    std::string object;
    std::optional<std::uint16_t> port;
  };
  // 65535 is the upper bound and 65536 is refused rather than wrapped. Decimal text may carry one
  // leading plus but no inner space or minus. A float such as 443.0, a null, a missing key and a
  // non-object all give no port.
  const std::vector<Row> rows = {
      {R"({"port": 65535})", 65535},
      {R"({"port": 0})", 0},
      {R"({"port": "+443"})", 443},
      {R"({"port": 65536})", std::nullopt},
      {R"({"port": "44 3"})", std::nullopt},
      {R"({"port": "-1"})", std::nullopt},
      {R"({"port": -1})", std::nullopt},
      {R"({"port": 443.0})", std::nullopt},
      {R"({"port": null})", std::nullopt},
      {R"({"other": 443})", std::nullopt},
      {R"([443])", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.object);
    EXPECT_EQ(json_port(parsed(row.object), "port"), row.port);
  }
}

TEST(JsonReserved, KeepsNonNegativeIntegersAsLowBytes) {
  using Bytes = std::vector<std::uint8_t>;
  EXPECT_EQ(json_reserved(parsed("[1, 2, 3]")), (Bytes{1, 2, 3}));
  // Strings, negatives and floats such as 2.0 are dropped, not stopped at; 300 keeps its low byte,
  // 300 - 256 = 44.
  EXPECT_EQ(json_reserved(parsed(R"([1, "x", 3, -4, 2.0, 300])")), (Bytes{1, 3, 44}));
  EXPECT_EQ(json_reserved(parsed("[]")), Bytes{});
  // A string that lists numbers is not an array, so the result is absent rather than an empty
  // vector.
  EXPECT_EQ(json_reserved(parsed(R"("1,2,3")")), std::nullopt);
}

TEST(JsonBandwidthMbps, ReadsU32NumbersAndLeadingDigits) {
  // Numbers must fit in 32 bits, so 4294967295 passes and one more fails; strings give their
  // leading digits, as "50Mbps" gives 50.
  EXPECT_EQ(json_bandwidth_mbps(parsed("4294967295")), 4294967295u);
  EXPECT_EQ(json_bandwidth_mbps(parsed("4294967296")), std::nullopt);
  EXPECT_EQ(json_bandwidth_mbps(parsed(R"("50Mbps")")), 50u);
  EXPECT_EQ(json_bandwidth_mbps(parsed(R"("fast")")), std::nullopt);
  EXPECT_EQ(json_bandwidth_mbps(parsed("-5")), std::nullopt);
  EXPECT_EQ(json_bandwidth_mbps(parsed("5.5")), std::nullopt);
}

TEST(JsonRealityConfig, NeedsAStringPublicKey) {
  // short_id is kept only when it is a string, even an empty one; a non-string public_key, or none
  // at all, refuses the whole config.
  EXPECT_EQ(json_reality_config(parsed(R"({"public_key": "pk"})")),
            (node::RealityConfig{"pk", std::nullopt}));
  EXPECT_EQ(json_reality_config(parsed(R"({"public_key": "", "short_id": ""})")),
            (node::RealityConfig{"", ""}));
  EXPECT_EQ(json_reality_config(parsed(R"({"public_key": "pk", "short_id": 12})")),
            (node::RealityConfig{"pk", std::nullopt}));
  EXPECT_EQ(json_reality_config(parsed(R"({"short_id": "ab"})")), std::nullopt);
  EXPECT_EQ(json_reality_config(parsed(R"({"public_key": 1})")), std::nullopt);
  EXPECT_EQ(json_reality_config(parsed(R"("pk")")), std::nullopt);
}

}  // namespace
}  // namespace quelt::subscription
