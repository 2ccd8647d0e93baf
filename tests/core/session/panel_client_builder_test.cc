/*
 * Checks that build_panel_client turns a panel type name and URL into the matching PanelClient
 * alternative and sets up its base URL, proxy and path encryption. It also checks the log line the
 * build writes. The fixture creates one core per test. Its build helper reports a failed build as
 * a test failure but still returns a placeholder client, so the calling expression can run to its
 * end. A second group of tests checks is_intranet_panel, which judges a panel URL by its host
 * alone.
 */
#include "core/session/panel_client_builder.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "core/core_fixture.h"
#include "core/quelt_core.h"
#include "support/log_capture.h"

namespace quelt {
namespace {

class PanelClientBuilder : public ::testing::Test {
 protected:
  void SetUp() override {
    core_ = env_.create();
    ASSERT_TRUE(core_);
  }
  // The placeholder V2BoardClient is only a fallback for a failed build. It keeps std::move on an
  // empty expected from being reached, and the EXPECT_TRUE above has already recorded the failure.
  panel::PanelClient build(std::string_view type, std::string_view url = "https://p.example") {
    auto client = build_panel_client(*core_, url, type, std::nullopt);
    EXPECT_TRUE(client) << type;
    return client ? std::move(*client) : panel::PanelClient(panel::V2BoardClient("", {}));
  }

  core_testing::TestCoreEnv env_;
  CoreHandle core_;
};

TEST_F(PanelClientBuilder, BuildsTheKindTheTextNames) {
  struct Row {
    std::string type;
    std::size_t index;  // in PanelClient::Variant
  };
  // Type names are matched without regard to case. Both SSPANEL spellings map to index 4, so one
  // alternative serves both names.
  const Row rows[] = {{"tessvar", 0},      {"V2Board", 1}, {"v2board_xiao", 2}, {"XBoard", 3},
                      {"SSPANEL", 4},      {"sspanel-metron", 4}, {"ppanel", 5}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.type);
    EXPECT_EQ(build(row.type).variant().index(), row.index);
  }
}

TEST_F(PanelClientBuilder, AnUnknownKindIsRefusedUnlogged) {
  testing::LogCapture log;
  // The leading blank is part of the name, and the error quotes it back unchanged. This shows the
  // type name is not trimmed before lookup.
  auto client = build_panel_client(*core_, "https://p", " Mystery", std::nullopt);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error(), CoreError::with_params("config_panel_type_unknown", {" Mystery"}));
  // A refused type writes no log line. A caller that logs the returned error therefore produces no
  // duplicate.
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(PanelClientBuilder, DropsTrailingSlashesAndLogsRedacted) {
  testing::LogCapture log;
  // All three trailing slashes are cut, not just one. The log line then redacts the path segment
  // after "sub" and the proxy's user and password, and keeps the proxy's host and port.
  auto client = build_panel_client(*core_, "https://p.example/sub/tok///", "v2board",
                                   std::string("http://u:pw@127.0.0.1:1"));
  ASSERT_TRUE(client);
  EXPECT_EQ(std::get<panel::V2BoardClient>(client->variant()).base_url(),
            "https://p.example/sub/tok");
  EXPECT_EQ(std::get<panel::PPanelClient>(build("ppanel", "https://q//").variant()).base_url(),
            "https://q");
  ASSERT_FALSE(log.lines().empty());
  EXPECT_EQ(log.lines()[0],
            "INFO proxy_ffi::quelt_core::panel: [PanelClient] 构建 panel_type=v2board "
            "url=https://p.example/sub/<redacted> proxy=Some(\"http://<redacted>@127.0.0.1:1\") "
            "ua=App/0.0.0");
}

TEST_F(PanelClientBuilder, OnlyTheV2BoardFamilyEncryptsPaths) {
  testing::LogCapture log;
  // The key's length and the path are logged, but never the key itself; the next check searches
  // the log for the key text.
  set_middleware_config(*core_, std::string(16, 'k'), "/mw");
  EXPECT_TRUE(log.contains("[Panel] 注入中间件配置, key_len=16, path=/mw"));
  EXPECT_FALSE(log.contains(std::string(16, 'k')));
  EXPECT_TRUE(std::get<panel::V2BoardClient>(build("v2board").variant()).inner().encryption_on());
  // XBoardClient wraps the same encrypting client one level deeper, so its flag sits behind two
  // inner() calls.
  EXPECT_TRUE(std::get<panel::XBoardClient>(build("xboard").variant()).inner().inner().encryption_on());
  EXPECT_FALSE(std::get<panel::PPanelClient>(build("ppanel").variant()).plain_request().encryption_on());

  // Setting both values to empty strings clears what the core holds. A client built afterwards has
  // encryption off.
  set_middleware_config(*core_, "", "");
  EXPECT_EQ(*lock_recover(core_->middleware_key, "middleware_key"), "");
  EXPECT_EQ(*lock_recover(core_->middleware_path, "middleware_path"), "");
  EXPECT_FALSE(std::get<panel::V2BoardClient>(build("v2board").variant()).inner().encryption_on());
}

TEST(IsIntranetPanel, TellsLocalAndPrivateHosts) {
  struct Row {
    std::string url;
    bool internal;
  };
  const Row rows[] = {
      {"http://LOCALHOST./x", true},
      {"https://[::1]:8443/api", true},
      {"http://u@10.0.0.1/", true},
      {"x.home.arpa", true},
      {"https://panel.lan:8080", true},
      {"https://a.localhost", true},
      {"http://[fd00::1]", true},
      {"http://[fe80::1]", true},
      {"http://[::ffff:192.168.1.1]", true},
      {"192.168.1.1:8080", true},
      {" http://172.16.0.1 ", true},
      {"http://100.64.0.1", false},
      {"http://172.32.0.1", false},
      {"http://0.0.0.0", false},
      {"::1", false},  // cut at its last colon: not an address
      {"http://[::]", false},
      {"http://10.0.0.1:abc", false},
      {"https://panel.example.com", false},
      {"", false},
      {"http:///path", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    EXPECT_EQ(is_intranet_panel(row.url, PreProxyForced::No), row.internal);
  }
}

// Only the forced mode logs the direct bypass. The host in that line is written in lower case
// ("panel.lan" for "Panel.LAN").
TEST(IsIntranetPanel, LogsOnlyInForcedMode) {
  testing::LogCapture log;
  EXPECT_TRUE(is_intranet_panel("http://Panel.LAN/", PreProxyForced::No));
  EXPECT_TRUE(log.lines().empty());
  EXPECT_TRUE(is_intranet_panel("http://Panel.LAN/", PreProxyForced::Yes));
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "INFO proxy_ffi::quelt_core::panel: [PanelClient] "
                             "面板是内网地址，forced 也绕过前置代理直连 host=panel.lan"});
}

}  // namespace
}  // namespace quelt
