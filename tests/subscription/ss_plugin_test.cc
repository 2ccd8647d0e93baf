#include "subscription/ss_plugin.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.h"

namespace quelt::subscription {
namespace {

using Extra = std::map<std::string, json::Value>;

TEST(ParseSsPlugin, MapsNamesAndOptionKeys) {
  struct Row {
    std::string plugin;
    Extra extra;
  };
  const std::vector<Row> rows = {
      {"obfs-local;obfs=http;obfs-host=cdn.example.com",
       {{"plugin", "obfs"},
        {"plugin-opts", json::Value{{"host", "cdn.example.com"}, {"mode", "http"}}}}},
      {"simple-obfs%3Bobfs%3Dtls",
       {{"plugin", "obfs"}, {"plugin-opts", json::Value{{"mode", "tls"}}}}},
      {" v2ray-plugin ; tls ;; mode = websocket ; host= a=b ;mode=quic",
       {{"plugin", "v2ray-plugin"},
        {"plugin-opts", json::Value{{"host", "a=b"}, {"mode", "quic"}, {"tls", true}}}}},
      {"Obfs-Local;OBFS=http",
       {{"plugin", "Obfs-Local"}, {"plugin-opts", json::Value{{"OBFS", "http"}}}}},
      {"shadow-tls;host=;=x",
       {{"plugin", "shadow-tls"}, {"plugin-opts", json::Value{{"", "x"}, {"host", ""}}}}},
      {"obfs-local", {{"plugin", "obfs"}, {"plugin-opts", json::Value::object()}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.plugin);
    quelt::testing::LogCapture capture;
    EXPECT_EQ(parse_ss_plugin(row.plugin, "node-1"), row.extra);
    EXPECT_EQ(capture.lines(),
              std::vector<std::string>{
                  "INFO proxy_subscription::parser: [parser] SS 插件已解析进 extra node=node-1 "
                  "plugin=" +
                  row.extra.at("plugin").get<std::string>()});
  }
}

TEST(ParseSsPlugin, NamelessTextGivesNothingAndARedactedWarning) {
  struct Row {
    std::string plugin;
    std::string raw;
  };
  const std::vector<Row> rows = {
      {"", ""},
      {";obfs=http", ";obfs=http"},
      {"%20%3Bobfs%3Dhttp", " ;obfs=http"},
      {"%3Bobfs%3Dhttp%3Bobfs-password%3Ds3cret", ";obfs=http;obfs-password=<redacted>"},
      {";host=https://a.example/sub/SECRETTOKEN;path=/aaaaaaaaaaaaaaaaaaaaaaaaaaaa",
       ";host=https://a.example/sub/<redacted>;path=<redacted>"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.plugin);
    quelt::testing::LogCapture capture;
    EXPECT_EQ(parse_ss_plugin(row.plugin, "n"), Extra{});
    EXPECT_EQ(capture.lines(),
              std::vector<std::string>{"WARN proxy_subscription::parser: ⚠ [parser] SS plugin "
                                       "参数无法解析，该节点大概率连不通 node=n raw=" +
                                       row.raw});
  }
}

}  // namespace
}  // namespace quelt::subscription
