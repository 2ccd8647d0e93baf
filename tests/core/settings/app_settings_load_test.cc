/*
 * Tests load_app_settings and fetch_remote_app_config_android. load_app_settings takes the remote
 * address text and an encrypted built-in copy. It fetches the remote document when an address is
 * given and accepts plain, Base64 or encrypted bodies. It falls back to the built-in copy, and to
 * default settings when neither is usable. An optional expansion callback runs on the loaded
 * settings before sections still naming a remote document are refilled from the built-in copy.
 * fetch_remote_app_config_android takes a JSON array of addresses, tries each on a main channel,
 * then retries them on a fallback channel.
 */
#include "core/settings/app_settings_load.h"

#include <gtest/gtest.h>

#include <string>

#include "core/core_fixture.h"
#include "foundation/storage_crypto.h"
#include "platform/base64.h"
#include "support/http_server.h"
#include "support/log_capture.h"

namespace quelt {
namespace {

constexpr char kRemoteDocument[] =
    R"({"apiSettings":{"urls":[{"url":"https://panel.test"}]},"panelType":"remote_panel"})";

// Wraps the storage encryption used for built-in copies and encrypted bodies. value() throws if
// encryption fails.
std::string encrypted(std::string_view plain) { return encrypt_for_storage(plain).value(); }

class AppSettingsLoad : public ::testing::Test {
 protected:
  core_testing::TestCoreEnv env_;
  CoreHandle core_ = env_.create();
  testing::LogCapture logs_;
};

TEST_F(AppSettingsLoad, BlankUrlListFetchesNothingAndUsesTheBuiltInCopy) {
  // Address text that is only whitespace skips the remote fetch entirely and decrypts the built-in
  // copy.
  const AppSettings settings = load_app_settings(
      *core_, " \n",
      encrypted(R"({"apiSettings":{"urls":[]},"updateInfo":{"latestVersion":"3.0.0"}})"));
  ASSERT_TRUE(settings.update_info.has_value());
  EXPECT_EQ(settings.update_info->latest_version, "3.0.0");
  EXPECT_TRUE(logs_.find("fetch_remote_app_config_android").empty());
  EXPECT_TRUE(logs_.contains("[AppSettings] inline bundled 解密 enc_len="));
  EXPECT_TRUE(logs_.contains("[AppSettings] load_app_settings 完成 panel_type=tessvar"));
}

TEST_F(AppSettingsLoad, RemoteDocumentIsReadPlainBase64OrEncrypted) {
  const std::string forms[] = {
      kRemoteDocument,
      base64::encode(kRemoteDocument, base64::Alphabet::Standard, base64::Padding::With),
      encrypted(kRemoteDocument)};
  for (const std::string& body : forms) {
    // Each body form is served by a fresh server, so no form can reuse another's response.
    SCOPED_TRACE(body.substr(0, 20));
    testing::HttpServer storage;
    storage.answer("GET", "/c.json", testing::Answer::text(200, body));
    const AppSettings settings = load_app_settings(*core_, storage.url("/c.json"), "");
    EXPECT_EQ(settings.panel_type, "remote_panel");
    EXPECT_EQ(settings.primary_api_url, "https://panel.test");
  }
}

TEST_F(AppSettingsLoad, FallbackStopsAtTheFirstAddressThatAnswers) {
  testing::HttpServer first;  // 404 to everything
  testing::HttpServer second;
  second.script("GET", "/c.json",
                {testing::Answer::text(503, "busy"), testing::Answer::text(200, kRemoteDocument)});
  // The main channel asks both addresses, getting 404 and 503. The fallback then stops at the
  // first address that answers, and its 404 becomes the error.
  const auto fetched = fetch_remote_app_config_android(
      *core_, R"([")" + first.url("/c.json") + "," + second.url("/c.json") + R"("])");
  ASSERT_FALSE(fetched.has_value());
  EXPECT_EQ(fetched.error(), CoreError::with_params("config_remote_fallback_http", {"404"}));
  EXPECT_EQ(first.requests().size(), 2U);   // main channel, then the fallback
  EXPECT_EQ(second.requests().size(), 1U);  // main channel only
  EXPECT_TRUE(logs_.contains("[fetch_remote_app_config_android] 兜底失败 url="));
}

TEST_F(AppSettingsLoad, FallbackOfTwoHundredCarriesTheDecryptedBody) {
  testing::HttpServer storage;
  // The main channel gets 500. The fallback's 200 body is decrypted and returned inside a small
  // JSON object that names its source.
  storage.script(
      "GET", "/c.json",
      {testing::Answer::text(500, "x"), testing::Answer::text(200, encrypted("{\"a\":1}"))});
  const auto fetched =
      fetch_remote_app_config_android(*core_, R"([")" + storage.url("/c.json") + R"("])");
  ASSERT_TRUE(fetched.has_value());
  EXPECT_EQ(*fetched,
            R"({"decrypted_json":"{\"a\":1}","empty_primary":false,"source":"fallback_http"})");
}

TEST_F(AppSettingsLoad, UnusableSourcesEndInTheDefaults) {
  testing::HttpServer storage;
  // The 2 MiB body exceeds the document limit, so the built-in copy supplies the settings.
  storage.answer("GET", "/big.json",
                 testing::Answer::text(200, R"({"apiSettings":{"urls":[]},"pad":")" +
                                                std::string(2 * 1024 * 1024, 'x') + "\"}"));
  const std::string built_in = encrypted(R"({"apiSettings":{"urls":[]},"appName":"built-in"})");
  EXPECT_EQ(load_app_settings(*core_, storage.url("/big.json"), built_in).app_name, "built-in");
  // Both channels stop the download at the document limit: the settings
  // reader never sees the oversized text.
  EXPECT_TRUE(logs_.contains("原因=读取响应失败: "));
  EXPECT_TRUE(logs_.contains("[simple_http_get] 失败: 读取响应失败: "));
  EXPECT_FALSE(logs_.contains("文档超过 1 MiB 上限"));

  // A missing remote document plus a blank built-in copy yields default settings, and the
  // completion line shows the defaults.
  const AppSettings defaults = load_app_settings(*core_, storage.url("/missing.json"), "  ");
  EXPECT_EQ(defaults.panel_type, "");
  EXPECT_TRUE(logs_.contains("[AppSettings] inline OSS + bundled 都不可用 返回 default"));
  EXPECT_TRUE(logs_.contains(
      "load_app_settings 完成 panel_type= panel_url=\"\" api_urls=0 customer_service=none "
      "delay_test_enabled=true delay_method=Http customUA=\"\" app_name=\"\" deviceLimit=None"));
}

TEST_F(AppSettingsLoad, BuiltInCopyRefillsOnlySectionsNamingARemoteDocument) {
  // The built-in copy has inline quickLinks and an updateInfo with downloads.
  const std::string built_in = encrypted(R"({"apiSettings":{"urls":[]},
      "quickLinks":[{"name":"q","url":"https://q.test"}],
      "updateInfo":{"latestVersion":"1.0","downloads":{"cli":"https://d.test"}}})");
  testing::HttpServer storage;
  storage.answer("GET", "/c.json", testing::Answer::text(200, R"({"apiSettings":{"urls":[]},
                     "quickLinks":"https://q.test/links","updateInfo":{"latestVersion":"2.0"}})"));
  // The remote quickLinks names a URL that no expansion fetched. So the built-in items fill it in
  // while the source URL is kept. updateInfo is inline in the remote document, so it is kept as
  // is, with no downloads.
  const AppSettings settings = load_app_settings(*core_, storage.url("/c.json"), built_in);
  ASSERT_EQ(settings.quick_links.items.size(), 1U);
  EXPECT_EQ(settings.quick_links.source.url, "https://q.test/links");
  EXPECT_TRUE(
      logs_.contains("[AppSettings] ✓ quickLinks 远程展开失败 → bundled inline 兜底 items=1"));
  ASSERT_TRUE(settings.update_info.has_value());
  EXPECT_EQ(settings.update_info->latest_version, "2.0");  // inline: not refilled
  EXPECT_TRUE(settings.update_info->downloads.empty());
}

TEST_F(AppSettingsLoad, TheExpansionRunsBetweenLoadAndRefill) {
  testing::HttpServer storage;
  storage.answer(
      "GET", "/c.json",
      testing::Answer::text(200, R"({"apiSettings":{"urls":[]},"quickLinks":"https://q.test"})"));
  const AppSettings settings =
      load_app_settings(*core_, storage.url("/c.json"), "", [](QueltCore&, AppSettings loaded) {
        loaded.quick_links.items.push_back(QuickLink{.name = "fetched"});
        return loaded;
      });
  ASSERT_EQ(settings.quick_links.items.size(), 1U);
  EXPECT_EQ(settings.quick_links.items[0].name, "fetched");
}

}  // namespace
}  // namespace quelt
