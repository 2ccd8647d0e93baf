/*
 * Tests parse_client_id, which turns a client id string into three reserved bytes. It tries 3-byte
 * Base64 first, then hex, and otherwise falls back to zeros with a warning.
 */
#include "exits/warp_client_id.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "support/log_capture.h"

namespace quelt::exits {
namespace {

using testing::LogCapture;

TEST(ParseClientId, Base64ThenHexThenZeros) {
  const std::string empty_warning =
      "WARN proxy_config::warp: [WARP] parse_client_id: 空字符串 → 回退 "
      "[0,0,0]（Cloudflare 大概率拒绝握手）";
  const auto fallback = [](std::size_t len) {
    return "WARN proxy_config::warp: [WARP] parse_client_id: 既不是 3-byte Base64 也不是 hex "
           "(len=" +
           std::to_string(len) + ") → 回退 [0,0,0]";
  };
  const auto hex = [](std::size_t len, std::string parsed) {
    return "DEBUG proxy_config::warp: [WARP] parse_client_id: 通过 hex 解码 input_len=" +
           std::to_string(len) + " parsed=0x" + parsed;
  };
  struct Row {
    std::string input;
    std::array<std::uint8_t, 3> bytes;
    std::vector<std::string> lines;
  };
  // Hex accepts a 0x prefix (even a doubled one) but not 0X, and it accepts a leading '+' and odd
  // digit counts. It keeps the low three bytes of a value that fits 32 bits: 1FFFFFF and FFFFFFFF
  // both give ffffff, while 100000000 falls back. AQIDBA== is valid Base64 but decodes to four
  // bytes, so it is refused. A successful hex parse logs one debug line; Base64 logs nothing.
  const std::vector<Row> rows = {
      {"AQID", {1, 2, 3}, {}},
      // Four characters of valid Base64 are Base64, not hex.
      {"0102", {211, 93, 54}, {}},
      {"010203", {1, 2, 3}, {hex(6, "010203")}},
      {"0x010203", {1, 2, 3}, {hex(8, "010203")}},
      {"0x0x0A", {0, 0, 10}, {hex(6, "00000a")}},
      {"+ff", {0, 0, 255}, {hex(3, "0000ff")}},
      {"1FFFFFF", {255, 255, 255}, {hex(7, "ffffff")}},
      {"FFFFFFFF", {255, 255, 255}, {hex(8, "ffffff")}},
      {"100000000", {0, 0, 0}, {fallback(9)}},
      {"AQIDBA==", {0, 0, 0}, {fallback(8)}},
      {"0X0A0", {0, 0, 0}, {fallback(5)}},
      {"0x", {0, 0, 0}, {fallback(2)}},
      {"+", {0, 0, 0}, {fallback(1)}},
      {"-1", {0, 0, 0}, {fallback(2)}},
      {"", {0, 0, 0}, {empty_warning}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    LogCapture capture;
    EXPECT_EQ(parse_client_id(row.input), row.bytes);
    EXPECT_EQ(capture.lines(), row.lines);
  }
}

}  // namespace
}  // namespace quelt::exits
