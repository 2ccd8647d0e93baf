/*
 * Tests the sections that can be given either inline or as a reference to a remote document: quick
 * links, update info and campus network mappings. Each parser takes a pointer to a parsed value,
 * where null means the key is absent, and it returns either an empty section or no value when
 * nothing usable is given.
 */
#include "core/settings/remote_source_sections.h"

#include <gtest/gtest.h>

#include <string>

#include "core/cli_support.h"
#include "platform/json.h"

namespace quelt {
namespace {

json::Value remote_doc(std::string_view text) { return json::parse(text).value(); }

// The parsed value stays alive for the whole parse call, and only the returned section leaves the
// helper.
QuickLinksSection quick_links(std::string_view text) {
  const auto v = remote_doc(text);
  return parse_quick_links_section(&v);
}

TEST(QuickLinksSection, FormRuleChoosesBetweenInlineItemsAndARemoteDocument) {
  struct Row {
    const char* value;
    RemoteSourceRef source;
    std::size_t items;
  };
  // A plain string is a remote URL and a blank one is nothing. A source given as an object is
  // read, but one given as a string is ignored. When a url is present, the inline items next to it
  // are dropped. In an array, the number is dropped and two of the three objects survive.
  const Row rows[] = {
      {"null", {}, 0},
      {R"("")", {}, 0},
      {R"("https://q.test/links")", {.url = "https://q.test/links"}, 0},
      {R"({"source":{"url":"https://q.test","encrypted":true}})",
       {.url = "https://q.test", .encrypted = true},
       0},
      {R"({"source":"https://q.test"})", {}, 0},
      {R"({"url":"https://q.test","items":[{"name":"n"}]})", {.url = "https://q.test"}, 0},
      {R"({"other":1})", {}, 0},
      {R"([{"name":"only name"},{"iconDark":"i"},5,{"url":" "}])", {}, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value);
    const QuickLinksSection section = quick_links(row.value);
    EXPECT_EQ(section.source, row.source);
    EXPECT_EQ(section.items.size(), row.items);
  }
  EXPECT_TRUE(parse_quick_links_section(nullptr).items.empty());
}

TEST(UpdateInfoSection, NeedsAVersionOrFeeds) {
  set_panel_ui_locale("zh");
  // An empty version with empty feeds, a numeric version, an array and an empty object each give
  // no value.
  for (const char* nothing :
       {R"({"latestVersion":"","feeds":{}})", R"({"latestVersion":1.2})", "[]", "{}"}) {
    const auto v = remote_doc(nothing);
    EXPECT_FALSE(parse_update_info(&v).has_value()) << nothing;
  }
  // Feed values are trimmed, and blank or non-string ones are dropped. Feeds alone are enough even
  // without a version, and auto_popup defaults to true.
  auto v = remote_doc(R"({"feeds":{"a":" x ","b":"  ","c":5}})");
  auto info = parse_update_info(&v);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->latest_version, "");
  EXPECT_EQ(info->feeds, (std::map<std::string, std::string>{{"a", "x"}}));
  EXPECT_TRUE(info->auto_popup);

  // With a remote url present, the inline latestVersion is not kept; only the source is.
  v = remote_doc(R"({"latestVersion":"2.0","url":"https://u.test"})");
  info = parse_update_info(&v);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->latest_version, "");
  EXPECT_EQ(info->source.url, "https://u.test");

  // A download is either trimmed text or an object's url, and blanks and numbers are dropped. For
  // downloadOpenInBrowser only real true booleans are kept, so false and the string "true" are
  // dropped.
  v = remote_doc(R"({"latestVersion":"2.0","releaseNotes":{"en":"E"},
              "downloads":{"cli":" https://d.test/c ","b":{"url":"v"},"c":"  ","d":5},
              "downloadOpenInBrowser":{"x":true,"y":false,"z":"true"}})");
  info = parse_update_info(&v);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->release_notes, "E");
  EXPECT_EQ(info->downloads,
            (std::map<std::string, std::string>{{"b", "v"}, {"cli", "https://d.test/c"}}));
  EXPECT_EQ(info->download_open_in_browser, (std::map<std::string, bool>{{"x", true}}));
}

TEST(CampusNetworkSection, MappingsTrimDedupeAndKeepOnlyHostsAndAddresses) {
  auto v =
      remote_doc(R"([{"domain":" campus.test ","ip":"192.0.2.1","ips":["192.0.2.2","192.0.2.1"]},
                   {"domain":"t.test","targets":"192.0.2.3","ips":["192.0.2.4"]},
                   {"domain":"u.test","targets":[],"ip":"192.0.2.9"},
                   {"domain":"bad host","ip":"192.0.2.5"},
                   {"domain":"v.test","ips":["not-an-ip","192.0.2.6"]}])");
  const auto campus = parse_campus_network_section(&v);
  ASSERT_TRUE(campus.has_value());
  ASSERT_EQ(campus->mappings.size(), 3U);
  EXPECT_EQ(campus->mappings[0].domain, "campus.test");
  EXPECT_EQ(campus->mappings[0].ip, "192.0.2.2");
  EXPECT_EQ(campus->mappings[0].ips, (std::vector<std::string>{"192.0.2.2", "192.0.2.1"}));
  EXPECT_EQ(campus->mappings[1].ips, std::vector<std::string>{"192.0.2.9"});
  EXPECT_EQ(campus->mappings[2].ips, std::vector<std::string>{"192.0.2.6"});
  // An empty list, a non-object item, an empty domain and the object form each give no section.
  for (const char* none :
       {"[]", "[5]", R"([{"domain":"","ip":"192.0.2.1"}])", R"({"mappings":[]})"}) {
    v = remote_doc(none);
    EXPECT_FALSE(parse_campus_network_section(&v).has_value()) << none;
  }
}

}  // namespace
}  // namespace quelt
