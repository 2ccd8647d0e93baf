/*
 * Checks how the appManage JSON section is read into AppManageConfig and AppManageRuntimeConfig.
 * It covers interval clamping, the accepted boolean forms, report URL filtering, encryption
 * defaults, host extraction for heartbeat domains, and two small JSON helpers. Each test parses
 * literal JSON and compares fields, and several also capture the log to match the exact WARN or
 * DEBUG lines the readers emit.
 */
#include "core/guard/app_manage_config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/json.h"
#include "support/log_capture.h"

namespace quelt {
namespace {

// A parse failure is reported, but a config is still read from an empty Value so the remaining
// rows run.
AppManageConfig config_of(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return read_app_manage_config(value ? *value : json::Value());
}

// {"enabled":true} followed by `members`.
std::string enabled_object(std::string_view members) {
  return R"({"enabled":true)" + std::string(members) + "}";
}

TEST(ReadAppManageConfig, IntervalTakesTheFloorTheCeilingAndTheDefault) {
  struct Row {
    std::string_view member;
    std::uint64_t interval;
  };
  // Anything other than a non-negative integer falls back to 60. 0 is raised to the floor of 15
  // rather than defaulted, and large values are capped at 2147483647, the largest 32-bit signed
  // integer.
  const Row rows[] = {{"", 60},
                      {R"(,"intervalSeconds":"30")", 60},
                      {R"(,"intervalSeconds":30.5)", 60},
                      {R"(,"intervalSeconds":-5)", 60},
                      {R"(,"intervalSeconds":0)", 15},
                      {R"(,"intervalSeconds":100)", 100},
                      {R"(,"intervalSeconds":99999999999)", 2147483647}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.member);
    EXPECT_EQ(config_of(enabled_object(row.member)).interval_secs, row.interval);
  }
}

TEST(ReadAppManageConfig, AnIntervalBelowTheFloorIsRaisedWithADebugLine) {
  testing::LogCapture logs;
  // 5 is below the floor, so 15 is used and one DEBUG line names both numbers.
  EXPECT_EQ(config_of(R"({"intervalSeconds":5})").interval_secs, 15u);
  EXPECT_EQ(logs.lines(),
            std::vector<std::string>{
                "DEBUG proxy_ffi::quelt_core::app_manage: [AppManage] intervalSeconds "
                "低于下限，按下限执行 configured=5 floor=15"});
}

TEST(ReadAppManageConfig, EnabledAndReportIpAcceptTheirForms) {
  struct Row {
    std::string_view text;
    bool enabled;
    bool report_ip;
  };
  // enabled takes true, a positive number, or the strings TRUE and 1, while yes, 0 and -1 read as
  // off. In these rows reportIp took only the boolean true. A top-level array is not an object, so
  // both stay false.
  const Row rows[] = {
      {R"({"enabled":"TRUE","reportIp":true})", true, true},
      {R"({"enabled":2,"reportIp":"true"})", true, false},
      {R"({"enabled":"1"})", true, false},
      {R"({"enabled":true})", true, false},
      {R"({"enabled":"yes"})", false, false},
      {R"({"enabled":0})", false, false},
      {R"({"enabled":-1})", false, false},
      {R"([{"enabled":true}])", false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    const AppManageConfig config = config_of(row.text);
    EXPECT_EQ(config.enabled, row.enabled);
    EXPECT_EQ(config.report_ip, row.report_ip);
  }
}

TEST(ReadAppManageConfig, KeepsOnlyReachableReportUrls) {
  using Urls = std::vector<std::string>;
  // A single string is kept whole; the comma does not split it.
  EXPECT_EQ(config_of(R"({"reportUrl":"https://a.example/hb,https://b.example/hb"})").report_urls,
            Urls{"https://a.example/hb,https://b.example/hb"});
  // Array items that are not strings are dropped.
  EXPECT_EQ(config_of(R"({"reportUrl":[7,"http://a.example/"]})").report_urls,
            Urls{"http://a.example/"});
  // An object is not a URL list, so nothing is kept.
  EXPECT_EQ(config_of(R"({"reportUrl":{"u":"http://a.example/"}})").report_urls, Urls{});

  testing::LogCapture logs;
  // An empty string counts as one dropped item.
  EXPECT_EQ(config_of(R"({"reportUrl":""})").report_urls, Urls{});
  // Only absolute http and https URLs survive, with the scheme matched in any case. ftp and the
  // relative path are the two items dropped.
  EXPECT_EQ(
      config_of(R"({"reportUrl":["ftp://a.example/","HTTPS://b.example","/rp"]})").report_urls,
      Urls{"HTTPS://b.example"});
  EXPECT_EQ(logs.find("[AppManage] reportUrl 丢弃 1 项").size(), 1u);
  EXPECT_EQ(logs.find("[AppManage] reportUrl 丢弃 2 项").size(), 1u);

  std::string many = R"({"reportUrl":[)";
  // Twenty https URLs, h0 to h19. Only the first 16 are kept, so the last one is h15.
  for (int i = 0; i < 20; ++i)
    many += (i ? ",\"" : "\"") + std::string("https://h") + std::to_string(i) + "/\"";
  const Urls kept = config_of(many + "]}").report_urls;
  ASSERT_EQ(kept.size(), 16u);
  EXPECT_EQ(kept.back(), "https://h15/");
}

TEST(ReadAppManageEncryption, DefaultsOnAndWarnsOnAKeyOfAnotherLength) {
  testing::LogCapture logs;
  // With no encryption member the key is empty, both flags default to on, and nothing is logged.
  const AppManageRuntimeConfig none = read_app_manage_encryption(*json::parse("{}"));
  EXPECT_EQ(none.key, "");
  EXPECT_TRUE(none.encryption_path);
  EXPECT_TRUE(none.encryption_param);
  EXPECT_TRUE(logs.lines().empty());

  // false turns encryptionPath off, but the string no leaves encryptionParam on. The 16-character
  // key logs one WARN comparing its length with 32.
  const AppManageRuntimeConfig short_key = read_app_manage_encryption(*json::parse(
      R"({"encryption":{"key":"0123456789abcdef","encryptionPath":false,"encryptionParam":"no"}})"));
  EXPECT_EQ(short_key.key, "0123456789abcdef");
  EXPECT_FALSE(short_key.encryption_path);
  EXPECT_TRUE(short_key.encryption_param);
  EXPECT_EQ(logs.lines(),
            std::vector<std::string>{
                "WARN proxy_ffi::quelt_core::app_manage: [AppManage] encryption.key 长度 "
                "16 非 32，本次将回退到内置 build_config key"});
}

TEST(ReportHosts, TakesDnsNamesWithoutPorts) {
  struct Row {
    std::string_view url;
    std::vector<std::string> hosts;
  };
  // A host is returned lower-cased, without scheme, userinfo, port, path or query. URLs with no
  // scheme, an IP literal, an empty host or a comma in the host yield none.
  const Row rows[] = {
      {"https://host:8443/x", {"host"}},
      {"http://hb.example.com", {"hb.example.com"}},
      {"HTTPS://Hb.Example.com/x", {"hb.example.com"}},
      {"https://user:pw@hb.example.com:8443/x?y=https://z", {"hb.example.com"}},
      {"hb.example.com/p", {}},
      {"http://1.2.3.4:80/x", {}},
      {"https://[::1]:8443/x", {}},
      {"https://:8443/x", {}},
      {"https://ex,ample/x", {}},
      {"https:///x", {"x"}},  // where the request goes too
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    EXPECT_EQ(report_hosts({std::string(row.url)}), row.hosts);
  }
  // Hosts are not deduplicated: two URLs on host a give a twice.
  EXPECT_EQ(report_hosts({"https://a/x", "http://a:1/y"}), (std::vector<std::string>{"a", "a"}));
}

TEST(AppManageJsonHelpers, ExtractAndRecogniseDisabled) {
  // The sub-object comes back re-serialized with its keys sorted, so a comes before b.
  EXPECT_EQ(extract_json_sub_object(R"({"deviceLimit":{"b":1,"a":[]}})", "deviceLimit"),
            R"({"a":[],"b":1})");
  // A member that is not an object, or text that does not parse, yields nullopt.
  EXPECT_EQ(extract_json_sub_object(R"({"deviceLimit":"x"})", "deviceLimit"), std::nullopt);
  EXPECT_EQ(extract_json_sub_object("{", "deviceLimit"), std::nullopt);
  // Only a JSON object whose status is disabled counts; an array or bare text does not.
  EXPECT_TRUE(
      app_manage_status_is_disabled(R"({"reason":"no appManage in config","status":"disabled"})"));
  EXPECT_FALSE(app_manage_status_is_disabled(R"({"status":"started"})"));
  EXPECT_FALSE(app_manage_status_is_disabled(R"(["disabled"])"));
  EXPECT_FALSE(app_manage_status_is_disabled("disabled"));
}

}  // namespace
}  // namespace quelt
