/*
 * Tests parse_ss_link on SIP002 links, with Base64 or percent-encoded userinfo, and on legacy
 * links whose whole body is Base64. It covers plugin options from the query, which are mapped into
 * the node's extra map, and the refusals, with any warning caught by LogCapture. Parsed nodes are
 * compared without their random ids against nodes built with make_node.
 */
#include "subscription/ss_link.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "node_expect.h"
#include "support/log_capture.h"

namespace quelt::subscription {
namespace {

using node::Shadowsocks;
using testing::b64;
using testing::b64url;
using testing::make_node;
using testing::without_id;

// emplace adds keys only when they are absent, so this is meant for a base node whose extra map is
// empty.
node::StandardNode with_plugin(node::StandardNode node, std::string plugin, json::Value opts) {
  node.extra.emplace("plugin", std::move(plugin));
  node.extra.emplace("plugin-opts", std::move(opts));
  return node;
}

TEST(ParseSsLink, ReadsSip002AndLegacyLinks) {
  struct Row {
    std::string link;
    node::StandardNode node;
  };
  // The password "pa:ss" holds a colon, so these rows check that the method and password split at
  // the first colon only.
  const auto gcm = [](std::string name, std::string server, std::uint16_t port) {
    return make_node(std::move(name), std::move(server), port, Shadowsocks{"aes-256-gcm", "pa:ss"});
  };
  const std::vector<Row> rows = {
      // SIP002 with standard Base64 userinfo.
      {"ss://" + b64("aes-256-gcm:pa:ss") + "@ss1.example.com:8388#%F0%9F%87%BA%F0%9F%87%B8%20US",
       gcm("🇺🇸 US", "ss1.example.com", 8388)},
      // URL-safe Base64 without padding decodes in the first attempt.
      {"ss://" + b64url("aes-256-gcm:pa:ss") + "@ss1.example.com:8388/#n",
       gcm("n", "ss1.example.com", 8388)},
      // Plain userinfo, percent-encoded: %40 is an at sign, "+" stays a plus.
      {"ss://2022-blake3-aes-128-gcm:p%40ss+w@[2001:db8::1]:443#v6",
       make_node("v6", "2001:db8::1", 443, Shadowsocks{"2022-blake3-aes-128-gcm", "p@ss+w"})},
      // A 2022 key written raw and percent-encoded reads back exactly.
      {"ss://2022-blake3-aes-128-gcm:YctPZ6U7xPPcU+gp3u+V/g==@h.example:443#raw",
       make_node("raw", "h.example", 443,
                 Shadowsocks{"2022-blake3-aes-128-gcm", "YctPZ6U7xPPcU+gp3u+V/g=="})},
      {"ss://2022-blake3-aes-128-gcm:YctPZ6U7xPPcU%2Bgp3u%2BV%2Fg%3D%3D@h.example:443#enc",
       make_node("enc", "h.example", 443,
                 Shadowsocks{"2022-blake3-aes-128-gcm", "YctPZ6U7xPPcU+gp3u+V/g=="})},
      // A plain at sign in the password: the body splits at the last one.
      {"ss://chacha20-ietf-poly1305:p@ss@h.example:1#x",
       make_node("x", "h.example", 1, Shadowsocks{"chacha20-ietf-poly1305", "p@ss"})},
      // The name may hold an encoded "#"; "#" alone gives an empty name; none gives "SS".
      {"ss://" + b64("aes-256-gcm:pa:ss") + "@h.example:8388#a%23b", gcm("a#b", "h.example", 8388)},
      {"ss://" + b64("aes-256-gcm:pa:ss") + "@h.example:8388#", gcm("", "h.example", 8388)},
      {"ss://" + b64("aes-256-gcm:pa:ss") + "@h.example:8388", gcm("SS", "h.example", 8388)},
      // Legacy: everything in Base64; the same node as the SIP002 form.
      {"ss://" + b64("aes-256-gcm:pa:ss@h.example:8388") + "#legacy",
       gcm("legacy", "h.example", 8388)},
      {"ss://" + b64url("aes-256-gcm:pa:ss@h.example:8388"), gcm("SS", "h.example", 8388)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.link);
    EXPECT_EQ(without_id(parse_ss_link(row.link)), row.node);
  }
}

TEST(ParseSsLink, ReadsPluginsIntoExtra) {
  struct Row {
    std::string link;
    node::StandardNode node;
  };
  const auto base = [](std::string name) {
    return make_node(std::move(name), "h.example", 8388, Shadowsocks{"aes-256-gcm", "pw"});
  };
  const std::string user = b64url("aes-256-gcm:pw");
  // The plugin value is percent-decoded and split at ';', and its first item is the plugin name.
  // obfs-local and simple-obfs become "obfs", with obfs as mode, obfs-host as host and obfs-uri as
  // path. v2ray-plugin keeps its name and its options, and a bare "tls" becomes true. Query keys
  // other than plugin are ignored.
  const std::vector<Row> rows = {
      {"ss://" + user +
           "@h.example:8388/?plugin=obfs-local%3Bobfs%3Dhttp%3Bobfs-host%3Dcdn.example.com#obfs",
       with_plugin(base("obfs"), "obfs",
                   json::Value{{"host", "cdn.example.com"}, {"mode", "http"}})},
      {"ss://" + user +
           "@h.example:8388?plugin=v2ray-plugin%3Btls%3Bhost%3Dv.example%3Bpath%3D%2Fws&x=1#v2",
       with_plugin(base("v2"), "v2ray-plugin",
                   json::Value{{"host", "v.example"}, {"path", "/ws"}, {"tls", true}})},
      {"ss://" + user + "@h.example:8388?plugin=simple-obfs;obfs=tls;obfs-uri=/u#s",
       with_plugin(base("s"), "obfs", json::Value{{"mode", "tls"}, {"path", "/u"}})},
      {"ss://" + user + "@h.example:8388?plugin=obfs-local#bare",
       with_plugin(base("bare"), "obfs", json::Value::object())},
      {"ss://" + user + "@h.example:8388?other=1#none", base("none")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.link);
    EXPECT_EQ(without_id(parse_ss_link(row.link)), row.node);
  }
}

TEST(ParseSsLink, RefusesLinksWithoutCredentialsOrEndpoint) {
  struct Failure {
    std::string link;
    std::vector<std::string> lines;
  };
  // The rows are refused for these reasons: a non-ss scheme, userinfo without a colon, a legacy
  // Base64 body followed by a query, a decoded body without a colon, and one without '@'. Only the
  // bad port warns, with the port segment and the host length, which is 9 for "h.example".
  const std::vector<Failure> rows = {
      {"vmess://x", {}},
      {"ss://nocolon@h.example:8388", {}},
      {"ss://" + b64("aes-256-gcm:pw@h.example:8388") + "?plugin=x#n", {}},
      {"ss://" + b64("aes-256-gcm-pw@h.example:8388"), {}},
      {"ss://" + b64("aes-256-gcm:pw-h.example:8388"), {}},
      {"ss://" + b64("aes-256-gcm:pw") + "@h.example:83a88",
       {"WARN proxy_subscription::parser: [订阅解析] 端口非法，节点被丢弃 port_seg=83a88 "
        "host_len=9"}},
  };
  for (const Failure& row : rows) {
    SCOPED_TRACE(row.link);
    quelt::testing::LogCapture capture;
    EXPECT_EQ(parse_ss_link(row.link), std::nullopt);
    EXPECT_EQ(capture.lines(), row.lines);
  }
}

}  // namespace
}  // namespace quelt::subscription
