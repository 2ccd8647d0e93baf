/*
 * Tests sip008_entry_to_node, which reads one SIP008 server entry into a Shadowsocks node or
 * rejects it. It checks how the name, kind and port are chosen from alternative keys, and which
 * rejections warn and which stay silent. Plugin data lands in extra in the same mapped form as the
 * sing-box reader uses.
 */
#include "subscription/sip008_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "subscription/reader_test_util.h"
#include "support/log_capture.h"

namespace quelt::subscription {
namespace {

using test::extra_json;
using test::json_value;
using test::protocol_json;

// Parses the entry text, recording a failure if it does not parse, and hands the value straight to
// the reader.
std::optional<node::StandardNode> read_sip008_entry(std::string_view json) {
  return sip008_entry_to_node(json_value(json));
}

TEST(Sip008Reader, ReadsAShadowsocksEntry) {
  // The entry carries its own id, but the node gets a fresh random one, as the assertion below
  // this checks.
  const auto node = read_sip008_entry(R"({"id": "27b8a625-4f4b-4428-9f0f-8a2317db7c79",
      "remarks": "🇯🇵 Tokyo", "server": "jp.example.com", "server_port": 8388,
      "password": "p@ss", "method": "chacha20-ietf-poly1305",
      "plugin": "obfs-local", "plugin_opts": "obfs=http;obfs-host=www.bing.com"})");
  ASSERT_TRUE(node.has_value());
  test::expect_fresh_node_fields(*node);
  EXPECT_NE(node->id, "27b8a625-4f4b-4428-9f0f-8a2317db7c79");
  EXPECT_EQ(node->name, "🇯🇵 Tokyo");
  EXPECT_EQ(node->server, "jp.example.com");
  EXPECT_EQ(node->port, 8388);
  EXPECT_EQ(protocol_json(*node),
            R"({"method":"chacha20-ietf-poly1305","password":"p@ss","type":"shadowsocks"})");
  EXPECT_EQ(node->tls, node::TlsConfig{});
  EXPECT_EQ(extra_json(*node),
            R"({"plugin":"obfs","plugin-opts":{"host":"www.bing.com","mode":"http"}})");
}

TEST(Sip008Reader, ReadsNameKindAndPortByTheirRules) {
  struct Row {
    std::string_view entry;
    std::string_view name;
    std::uint16_t port;
  };
  // Every row has a usable server, password and method unless it says so.
  const Row rows[] = {
      {R"({"type": "SS", "tag": "t", "server": "s", "server_port": "8388", "password": "", "method": "m"})",
       "t", 8388},
      {R"({"type": "Shadowsocks", "remarks": "", "tag": "t", "server": "", "server_port": 0, "password": "p", "method": "m"})",
       "", 0},
      {R"({"type": 5, "remarks": 7, "tag": "t", "server": "s", "server_port": 1, "password": "p", "method": "m"})",
       "SS", 1},
      {R"({"protocol": "ss", "server": "s", "port": "+443", "password": "p", "method": "m"})", "SS",
       443},
      {R"({"server": "s", "server_port": 65535, "port": "x", "password": "p", "method": "m"})",
       "SS", 65535},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.entry);
    const auto node = read_sip008_entry(row.entry);
    ASSERT_TRUE(node.has_value());
    EXPECT_EQ(node->name, row.name);
    EXPECT_EQ(node->port, row.port);
  }
}

TEST(Sip008Reader, PassesOverUnusableEntriesWithTheirWarnings) {
  const std::string kNotSs =
      "WARN proxy_subscription::parser: ⚠ [parser] SIP008 条目不是 Shadowsocks，跳过";
  const std::string kNoMethod =
      "WARN proxy_subscription::parser: ⚠ [parser] SIP008 条目缺 method（非 Shadowsocks "
      "条目？），跳过";
  struct Row {
    std::string_view entry;
    std::vector<std::string> log;
  };
  // A non-object entry is dropped silently. A type other than Shadowsocks warns with the node name
  // and entry type, and a missing or empty method warns with the name. A missing or non-string
  // server, a null password and a bad or missing port fail with no log. A server_port that is
  // present but unusable fails outright rather than falling back to "port".
  const Row rows[] = {
      {R"("ss://x")", {}},
      {R"(8388)", {}},
      {R"({"type": "vmess", "remarks": "v", "server_port": 1})",
       {kNotSs + " node=v entry_type=vmess"}},
      {R"({"type": "", "server": "s", "server_port": 1, "password": "p", "method": "m"})",
       {kNotSs + " node=SS entry_type="}},
      // "type" decides alone; "protocol" is not looked at.
      {R"({"type": "ss", "protocol": "vmess", "server": "s", "server_port": 1, "password": "p"})",
       {kNoMethod + " node=SS"}},
      {R"({"server": "s", "server_port": 1, "password": "p", "method": ""})",
       {kNoMethod + " node=SS"}},
      {R"({"server_port": 1, "password": "p"})", {}},
      {R"({"server": 5, "server_port": 1, "password": "p", "method": "m"})", {}},
      {R"({"server": "s", "server_port": "x", "port": 1, "password": "p", "method": "m"})", {}},
      {R"({"server": "s", "server_port": 70000, "password": "p", "method": "m"})", {}},
      {R"({"server": "s", "server_port": -1, "password": "p", "method": "m"})", {}},
      {R"({"server": "s", "password": "p", "method": "m"})", {}},
      {R"({"server": "s", "server_port": 1, "password": null, "method": "m"})", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.entry);
    quelt::testing::LogCapture capture;
    EXPECT_FALSE(read_sip008_entry(row.entry).has_value());
    EXPECT_EQ(capture.lines(), row.log);
  }
}

TEST(Sip008Reader, AnEmptyPluginNameMeansNoPlugin) {
  quelt::testing::LogCapture capture;
  // When the plugin name is empty, plugin_opts is ignored: no extra entries and no warning.
  const auto node = read_sip008_entry(
      R"({"server": "s", "server_port": 1, "password": "p", "method": "m", "plugin": "", "plugin_opts": "x"})");
  ASSERT_TRUE(node.has_value());
  EXPECT_TRUE(node->extra.empty());
  EXPECT_TRUE(capture.lines().empty());
}

}  // namespace
}  // namespace quelt::subscription
