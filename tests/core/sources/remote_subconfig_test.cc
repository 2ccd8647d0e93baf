/*
 * Tests expand_remote_subconfigs, which takes parsed AppSettings and fills each section that names
 * a remote source from the fetched document. settings_naming wraps the given section JSON in a
 * minimal settings object with an empty apiSettings url list. Documents come from a local HTTP
 * server, with TMPDIR pointed at a temporary directory for the cache. A section's source URL never
 * changes, whatever the document says. An unusable document leaves the section as it was and logs
 * the reason.
 */
#include "core/sources/remote_subconfig.h"

#include <gtest/gtest.h>

#include <string>

#include "core/settings/app_settings_parse.h"
#include "support/env_guard.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace quelt {
namespace {

class RemoteSubconfig : public ::testing::Test {
 protected:
  AppSettings settings_naming(std::string_view sections) {
    // value() assumes the fixture JSON parses; a broken fixture stops the test there.
    return parse_app_settings(R"({"apiSettings":{"urls":[]},)" + std::string(sections) + "}")
        .value();
  }
  // No DNS server is asked: every section here names a URL.
  RemoteSourceOptions options() const {
    RemoteSourceOptions options;
    // A loopback port, so any lookup would stay on the machine instead of reaching a real
    // resolver.
    options.resolvers.servers = {{"127.0.0.1", 9}};
    return options;
  }
  void serve(std::string path, std::string body) {
    server_.answer("GET", std::move(path), testing::Answer::text(200, std::move(body)));
  }
  std::string at(std::string_view path) const { return server_.url(path); }

  testing::TempDir tmp_;
  testing::EnvGuard tmpdir_{"TMPDIR", tmp_.path().string()};
  testing::HttpServer server_;
  // Captures for the whole test, so checks can search every line the expansion logged.
  testing::LogCapture logs_;
};

TEST_F(RemoteSubconfig, WithoutSourcesNothingIsFetched) {
  // An inline section keeps its one item. No request is made, and the state line lists each
  // section as inline.
  const AppSettings before = settings_naming(R"("quickLinks":[{"name":"n"}])");
  const AppSettings after = expand_remote_subconfigs(before, options());
  EXPECT_EQ(after.quick_links.items.size(), 1U);
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(
      logs_.contains("[remote_source] 子配置 source 状态: sspanel=inline / "
                     "quickLinks=inline / campus=inline / "
                     "updateInfo=inline"));
}

TEST_F(RemoteSubconfig, UsableDocumentsReplaceContentButNeverTheSource) {
  serve("/links", R"([{"name":"a","url":"https://a.test"}])");
  serve("/update", R"({"latestVersion":"9.9.9"})");
  // The campusNetwork document is a bare JSON string, and it is accepted with zero mappings.
  serve("/campus", R"("https://c.test/next")");
  // A document that names another address of its own cannot move its section.
  serve("/sspanel", R"({"shop":[{"classId":1}],"source":{"url":"https://elsewhere.test"}})");
  const AppSettings after = expand_remote_subconfigs(
      settings_naming(R"("quickLinks":")" + at("/links") + R"(","updateInfo":{"url":")" +
                      at("/update") + R"("},"campusNetwork":")" + at("/campus") +
                      R"(","sspanelMetronConfig":")" + at("/sspanel") + R"(")"),
      options());
  // Every section takes the served content while source.url keeps the configured address,
  // including the sspanel document that names another.
  EXPECT_EQ(after.quick_links.items.size(), 1U);
  EXPECT_EQ(after.quick_links.source.url, at("/links"));
  EXPECT_EQ(after.update_info->latest_version, "9.9.9");
  EXPECT_EQ(after.update_info->source.url, at("/update"));
  ASSERT_TRUE(after.campus_network.has_value());
  EXPECT_EQ(after.campus_network->source.url, at("/campus"));
  EXPECT_TRUE(logs_.contains("[remote_source] ✓ campusNetwork 远程加载成功 mappings=0"));
  EXPECT_EQ(after.sspanel_metron_config->shop.size(), 1U);
  EXPECT_EQ(after.sspanel_metron_config->source.url, at("/sspanel"));
  EXPECT_TRUE(logs_.contains("[remote_source] ✓ sspanelMetronConfig 远程加载成功 shop=1"));
}

TEST_F(RemoteSubconfig, UnusableDocumentsLeaveTheSectionAsItWas) {
  // An object where an array is expected gives no items, and trailing text after the JSON makes
  // the update document unparsable. Both sections keep their previous state and log why.
  serve("/links", R"({"items":[{"name":"a"}]})");
  serve("/update", R"({"latestVersion":"9.9.9"} trailing)");
  const AppSettings after = expand_remote_subconfigs(
      settings_naming(R"("quickLinks":")" + at("/links") + R"(","updateInfo":{"url":")" +
                      at("/update") + R"("})"),
      options());
  EXPECT_TRUE(after.quick_links.items.empty());
  EXPECT_EQ(after.quick_links.source.url, at("/links"));
  EXPECT_TRUE(logs_.contains("[remote_source] ✗ quickLinks 远程内容数组为空,保留原 source"));
  EXPECT_EQ(after.update_info->latest_version, "");
  EXPECT_TRUE(
      logs_.contains("[remote_source] ✗ updateInfo 远程解析失败 / "
                     "latestVersion 空,保留 inline"));
}

}  // namespace
}  // namespace quelt
