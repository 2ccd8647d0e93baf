/*
 * direct_domains_with_panel returns the heartbeat domains plus the host of panel_url from the
 * user-info JSON. The host is added only if it is a domain not already in the list. It logs each
 * host it adds and one summary line.
 */
#include "core/lifecycle/direct_domains.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.h"

namespace quelt {
namespace {

TEST(DirectDomainsWithPanel, AddsThePanelHostOnlyWhenItIsADomainNotListedYet) {
  struct Case {
    std::string name;
    std::string user_info;
    std::vector<std::string> expected;
  };
  const std::vector<std::string> heartbeat = {"hb.example", "panel.example"};
  // The host is trimmed and stripped of scheme, user info, port and path. An IPv6 literal, a host
  // already listed, or a missing, blank, non-text or unparsable panel_url leaves the heartbeat
  // list unchanged.
  const std::vector<Case> cases = {
      {"scheme, port and path",
       R"({"panel_url":" https://my.panel.io:8443/user?x=1 "})",
       {"hb.example", "panel.example", "my.panel.io"}},
      {"no scheme",
       R"({"panel_url":"my.panel.io/path"})",
       {"hb.example", "panel.example", "my.panel.io"}},
      {"user info is no host",
       R"({"panel_url":"https://user:pw@my.panel.io/"})",
       {"hb.example", "panel.example", "my.panel.io"}},
      {"already a heartbeat domain", R"({"panel_url":"https://panel.example/"})", heartbeat},
      {"IPv6 literal", R"({"panel_url":"https://[2001:db8::1]:443/"})", heartbeat},
      {"empty info", "", heartbeat},
      {"not JSON", "{", heartbeat},
      {"not an object", "[1]", heartbeat},
      {"no panel_url", R"({"email":"a@b"})", heartbeat},
      {"panel_url not a text", R"({"panel_url":5})", heartbeat},
      {"blank panel_url", R"({"panel_url":"  "})", heartbeat},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(direct_domains_with_panel(heartbeat, row.user_info), row.expected);
  }
}

TEST(DirectDomainsWithPanel, LogsTheAddedHostAndTheSummary) {
  testing::LogCapture logs;
  (void)direct_domains_with_panel({"hb.example"}, R"({"panel_url":"https://p.example/"})");
  EXPECT_TRUE(logs.contains("[QueltCore] direct_domains 注入面板域名: p.example"));
  const auto summary = logs.find("[QueltCore] direct_domains 汇总");
  ASSERT_EQ(summary.size(), 1u);
  // The summary counts 1 heartbeat plus 1 panel domain for a total of 2, and lists them in order.
  EXPECT_EQ(testing::LogCapture::render_line(summary[0]),
            "INFO proxy_ffi::quelt_core::engine: [QueltCore] direct_domains 汇总 heartbeat_count=1 "
            "panel_count=1 total=2 domains=[\"hb.example\", \"p.example\"]");
}

}  // namespace
}  // namespace quelt
