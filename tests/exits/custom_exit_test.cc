/*
 * Tests how custom exits are parsed. parse_custom_exit_type matches type names regardless of case
 * and accepts aliases; custom_exit_type_name gives each type's lowercase name.
 * CustomExit::from_json keeps correctly typed fields, truncates numbers to their field width and
 * drops values of the wrong type. It refuses a document with no usable exit_type, server or port,
 * and logs a warning for parse and type problems only.
 */
#include "exits/custom_exit.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/log_capture.h"

namespace quelt::exits {
namespace {

using testing::LogCapture;

// Matching ignores case but not surrounding spaces. SOCKS5 maps to Socks, and both WG and Warp map
// to WireGuard; socks4 and the empty string are rejected.
TEST(CustomExitType, ParsesLowerCasedNames) {
  struct Row {
    std::string text;
    std::optional<CustomExitType> type;
  };
  const std::vector<Row> rows = {
      {"http", CustomExitType::Http},
      {"HTTP", CustomExitType::Http},
      {"socks", CustomExitType::Socks},
      {"SOCKS5", CustomExitType::Socks},
      {"wireguard", CustomExitType::WireGuard},
      {"WG", CustomExitType::WireGuard},
      {"Warp", CustomExitType::WireGuard},
      {" warp", std::nullopt},
      {"socks4", std::nullopt},
      {"", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(parse_custom_exit_type(row.text), row.type);
  }
  EXPECT_EQ(custom_exit_type_name(CustomExitType::Http), "http");
  EXPECT_EQ(custom_exit_type_name(CustomExitType::Socks), "socks");
  EXPECT_EQ(custom_exit_type_name(CustomExitType::WireGuard), "wireguard");
}

// Non-string entries in local_address are dropped, as in the 7 here. Each reserved number keeps
// its low byte, so 300 gives 44 (300 - 256), and the string "x" is dropped. An empty private_key
// is kept as an empty string rather than left unset.
TEST(CustomExitFromJson, ReadsEveryField) {
  const auto exit = CustomExit::from_json(
      R"({"exit_type":"wg","enabled":true,"name":"home","server":"1.2.3.4","port":51820,)"
      R"("username":"u","password":"p","private_key":"","peer_public_key":"pk",)"
      R"("local_address":["10.0.0.2/32",7,"fd00::2/128"],"reserved":[1,2,"x",300],"mtu":1420})");
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(*exit, (CustomExit{
                       .exit_type = CustomExitType::WireGuard,
                       .enabled = true,
                       .name = "home",
                       .server = "1.2.3.4",
                       .port = 51820,
                       .username = "u",
                       .password = "p",
                       .private_key = "",
                       .peer_public_key = "pk",
                       .local_address = std::vector<std::string>{"10.0.0.2/32", "fd00::2/128"},
                       .reserved = std::vector<std::uint8_t>{1, 2, 44},
                       .mtu = 1420,
                   }));
}

// Only type, server and port are set, and every other field keeps its default, which each row then
// edits as needed.
CustomExit exit_of(CustomExitType type, std::string server, std::uint16_t port) {
  CustomExit exit;
  exit.exit_type = type;
  exit.server = std::move(server);
  exit.port = port;
  return exit;
}

// Ports and mtu keep 16 bits: port 70000 gives 4464, 65536 gives 0, and mtu 65537 gives 1.
// Reserved 256 gives 0, while -1 and 2.0 are dropped. An empty username or password comes out
// unset, but an empty local_address array stays an empty list. Wrongly typed enabled, name, mtu
// and reserved fall back to their defaults.
TEST(CustomExitFromJson, DefaultsAndLowBits) {
  struct Row {
    std::string json;
    CustomExit exit;
  };
  CustomExit empty_lists = exit_of(CustomExitType::Http, "", 4464);
  empty_lists.local_address = std::vector<std::string>{};
  CustomExit cut = exit_of(CustomExitType::WireGuard, "s", 0);
  cut.reserved = std::vector<std::uint8_t>{0};
  cut.mtu = 1;
  const std::vector<Row> rows = {
      {R"({"exit_type":"SOCKS5","server":"h","port":1080})",
       exit_of(CustomExitType::Socks, "h", 1080)},
      {R"({"exit_type":"http","server":"","port":70000,"username":"","password":"",)"
       R"("enabled":"yes","name":5,"mtu":"1280","reserved":{},"local_address":[]})",
       empty_lists},
      {R"({"exit_type":"warp","server":"s","port":65536,"mtu":65537,"reserved":[256,-1,2.0]})",
       cut},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.json);
    EXPECT_EQ(CustomExit::from_json(row.json), row.exit);
  }
}

// A JSON parse error logs the input's length and the error position but not its text. A missing or
// non-string exit_type, or an array document, logs the missing-type warning. An unknown type
// echoes the value it was given. A problem with server or port fails silently.
TEST(CustomExitFromJson, RejectsWithTheRightWarning) {
  struct Row {
    std::string json;
    std::vector<std::string> lines;
  };
  const std::string parse_failed =
      "WARN proxy_config::generator: [CustomExit] from_json: 解析失败 ";
  const std::string no_type =
      "WARN proxy_config::generator: [CustomExit] from_json: 缺少 exit_type 字段";
  const std::vector<Row> rows = {
      {R"({"exit_type":"http","server":"h","port":1} x)",
       {parse_failed + "in_len=44 err=trailing characters at line 1 column 44"}},
      {R"({"password":"hunter2)",
       {parse_failed + "in_len=20 err=EOF while parsing a string at line 1 column 20"}},
      {R"({"server":"h","port":1})", {no_type}},
      {R"([{"exit_type":"http"}])", {no_type}},
      {"{}", {no_type}},
      {R"({"exit_type":1,"server":"h","port":1})", {no_type}},
      {R"({"exit_type":" socks","server":"h","port":1})",
       {"WARN proxy_config::generator: [CustomExit] from_json: 未知 exit_type exit_type= socks"}},
      // A bad server or port is refused without a word.
      {R"({"exit_type":"http","port":1})", {}},
      {R"({"exit_type":"http","server":"h","port":443.0})", {}},
      {R"({"exit_type":"http","server":"h","port":"443"})", {}},
      {R"({"exit_type":"http","server":"h","port":-1})", {}},
      {R"({"exit_type":"http","server":"h"})", {}},
  };
  // Each row gets a new LogCapture, so the comparison sees only that row's warnings.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.json);
    LogCapture capture;
    EXPECT_EQ(CustomExit::from_json(row.json), std::nullopt);
    EXPECT_EQ(capture.lines(), row.lines);
  }
}

}  // namespace
}  // namespace quelt::exits
