/*
 * Tests that turn template group definitions into concrete proxy groups over a fixed three-node
 * list. Each case writes its templates as inline text and passes them through instantiate(). That
 * helper calls instantiate_template_groups and flattens the result into one compact JSON string of
 * groups plus name and reason-text pairs for refused templates, so order and keys are compared
 * exactly. The cases cover member expansion, regex members, name screening, references between
 * templates, exit-chain mode and the warnings that are logged.
 */
#include "rules/template_groups.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/json.h"
#include "platform/yaml.h"
#include "support/log_capture.h"

namespace quelt::rules {
namespace {

using Rejections = std::vector<std::pair<std::string, std::string>>;

// One node name has a flag emoji and non-ASCII text, so pattern matching is checked beyond ASCII.
// Expected member lists keep this order.
const std::vector<std::string> kNodes = {"HK-01", "🇭🇰 香港 01", "JP-01"};

// A read that fails or does not give a sequence fails the test and returns no templates, so the
// case then runs on an empty list.
std::vector<json::OrderedValue> templates_of(std::string_view text) {
  auto value = yaml::read_ordered(text);
  EXPECT_TRUE(value && value->is_array()) << text;
  if (!value || !value->is_array()) return {};
  return std::vector<json::OrderedValue>(value->begin(), value->end());
}

struct Outcome {
  std::string groups;  // compact JSON array
  Rejections rejected;
};

Outcome instantiate(std::string_view templates, std::string_view main_group,
                    const std::vector<std::string>& taken, ExitChain exit_chain) {
  const TemplateGroupsResult result =
      instantiate_template_groups(templates_of(templates), kNodes, main_group, taken, exit_chain);
  json::OrderedValue groups = json::OrderedValue::array();
  for (const json::OrderedValue& group : result.groups) groups.push_back(group);
  // Reasons are compared as their text, so a change to either an enum value or its string shows up
  // in every affected row.
  Outcome outcome{json::dump(groups), {}};
  for (const TemplateRejection& rejection : result.rejected) {
    outcome.rejected.emplace_back(rejection.name,
                                  std::string(template_reject_reason_text(rejection.reason)));
  }
  return outcome;
}

TEST(InstantiateTemplateGroups, Table) {
  struct Row {
    std::string name;
    std::string templates;
    std::string groups;
    Rejections rejected;
  };
  // Expected rejections follow the order in which templates are screened. The rows show that,
  // without a pattern member, listed members come first (direct is upper-cased, duplicates are
  // dropped) and the other nodes follow once each. A pattern needs at least three characters
  // between slashes, so "//" is an unmatched name. Only the first accepted template keeps a name,
  // and a refused type leaves the name free. Members naming refused or emptied groups are dropped,
  // which can empty their own group.
  const Row rows[] = {
      {"empty template list", "[]", "[]", {}},
      {"no proxies means every node",
       R"([{"name":"All"},{"name":"Empty","proxies":[]}])",
       R"([{"name":"All","proxies":["HK-01","🇭🇰 香港 01","JP-01"],"type":"select"},)"
       R"({"name":"Empty","proxies":["HK-01","🇭🇰 香港 01","JP-01"],"type":"select"}])",
       {}},
      {"listed members first, then every node once",
       R"([{"name":"G","proxies":["direct","JP-01","JP-01"]}])",
       R"([{"name":"G","proxies":["DIRECT","JP-01","HK-01","🇭🇰 香港 01"],"type":"select"}])",
       {}},
      {"pattern members match anywhere, ignoring case",
       R"([{"name":"HK","proxies":["/hk|香港/"]},{"name":"None","proxies":["/^US/"]}])",
       R"([{"name":"HK","proxies":["HK-01","🇭🇰 香港 01"],"type":"select"}])",
       {{"None", "empty_after_filter"}}},
      {"two slashes are a name, three a pattern of one slash",
       R"([{"name":"A","proxies":["//","/JP/"]},{"name":"B","proxies":["///","DIRECT"]}])",
       R"([{"name":"A","proxies":["JP-01"],"type":"select"},)"
       R"({"name":"B","proxies":["DIRECT"],"type":"select"}])",
       {}},
      {"an unsupported type leaves the name free",
       R"([{"name":"G","type":"relay"},{"name":"G","type":"FallBack","proxies":["/JP/"]},)"
       R"({"name":"G","type":"select"}])",
       R"([{"interval":300,"lazy":false,"name":"G","proxies":["JP-01"],"type":"fallback",)"
       R"("url":"https://www.gstatic.com/generate_204"}])",
       {{"G", "unsupported_type"}, {"G", "duplicate_name"}}},
      {"screening order",
       R"([" ",{"name":" "},{"name":"$app_name"},{"name":"proxy-udp"},{"name":" PROXY "},)"
       R"({"name":"custom-exit-node"},{"name":"HK-01"},{"name":"Exit"},{"name":"G","type":""}])",
       "[]",
       {{"", "empty_name"},
        {" ", "empty_name"},
        {"$app_name", "main_placeholder"},
        {"proxy-udp", "reserved_name"},
        {" PROXY ", "main_alias"},
        {"custom-exit-node", "reserved_name"},
        {"HK-01", "node_name_clash"},
        {"Exit", "existing_group"},
        {"G", "unsupported_type"}}},
      {"mutual references: the group reached second loses its member",
       R"([{"name":"A","proxies":["B","/JP/"]},{"name":"B","proxies":["A","/JP/"]}])",
       R"([{"name":"A","proxies":["B","JP-01"],"type":"select"},)"
       R"({"name":"B","proxies":["JP-01"],"type":"select"}])",
       {}},
      {"a group listing only itself is emptied",
       R"([{"name":"S","proxies":["S","/^none/"]}])",
       "[]",
       {{"S", "empty_after_filter"}}},
      {"members naming refused or emptied groups are dropped",
       R"([{"name":"X","type":"bogus"},{"name":"U","proxies":["X","E","/^none/"]},)"
       R"({"name":"E","proxies":["/^none/"]}])",
       "[]",
       {{"X", "unsupported_type"}, {"E", "empty_after_filter"}, {"U", "empty_after_filter"}}},
      {"legacy label alias becomes the label group",
       R"([{"name":"电报消息","proxies":["DIRECT"]},{"name":"M","proxies":["电报消息","/JP/"]}])",
       R"([{"name":"M","proxies":["📲 Telegram","JP-01"],"type":"select"}])",
       {{"电报消息", "legacy_label_alias"}}},
      {"main group placeholders",
       R"([{"name":"M","proxies":["$app_name","🚀 节点选择","/JP/"]}])",
       R"([{"name":"M","proxies":["PROXY","JP-01"],"type":"select"}])",
       {}},
      {"pass-through keys and defaults",
       R"([{"name":"T","type":"url-test","interval":600,"icon":"i.png","filter":"x",)"
       R"("proxies":["/JP/"]},{"name":"S","url":"https://c.test","proxies":["/JP/"]}])",
       R"([{"icon":"i.png","interval":600,"lazy":false,"name":"T","proxies":["JP-01"],)"
       R"("type":"url-test","url":"https://www.gstatic.com/generate_204"},)"
       R"({"name":"S","proxies":["JP-01"],"type":"select","url":"https://c.test"}])",
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // PROXY is the main group, and PROXY, the Telegram label group and Exit count as taken. This
    // is why " PROXY " is a main alias, Exit is an existing group and the legacy label resolves to
    // an existing name.
    const Outcome outcome =
        instantiate(row.templates, "PROXY", {"PROXY", "📲 Telegram", "Exit"}, ExitChain::Off);
    EXPECT_EQ(outcome.groups, row.groups);
    EXPECT_EQ(outcome.rejected, row.rejected);
  }
}

// With the exit chain in force, url-test and load-balance templates are refused as exit_bypass. A
// member naming one of them, such as Auto in Sel, is then dropped.
TEST(InstantiateTemplateGroups, ExitChainKeepsOnlySelectGroups) {
  const Outcome outcome =
      instantiate(R"([{"name":"Auto","type":"url-test"},{"name":"LB","type":"load-balance"},)"
                  R"({"name":"Sel","proxies":["/JP/","Auto","DIRECT"]},)"
                  R"({"name":"Direct first","proxies":["DIRECT","/JP/"]}])",
                  "CUSTOM-EXIT", {"PROXY", "CUSTOM-EXIT"}, ExitChain::InForce);
  // The main group appears at the head of Sel but not of Direct first, whose listed members open
  // with DIRECT.
  EXPECT_EQ(outcome.groups,
            R"([{"name":"Sel","proxies":["CUSTOM-EXIT","JP-01","DIRECT"],"type":"select"},)"
            R"({"name":"Direct first","proxies":["DIRECT","JP-01"],"type":"select"}])");
  EXPECT_EQ(outcome.rejected, (Rejections{{"Auto", "exit_bypass"}, {"LB", "exit_bypass"}}));
}

// The first log line carries the regex library's own error text, so this check is tied to that
// library's wording.
TEST(InstantiateTemplateGroups, LogsInvalidPatternsAndBrokenCycles) {
  testing::LogCapture log;
  const Outcome outcome =
      instantiate(R"([{"name":"Bad","proxies":["/(/"]},{"name":"A","proxies":["A","B","/JP/"]},)"
                  R"({"name":"B","proxies":["A","/JP/"]}])",
                  "PROXY", {}, ExitChain::Off);
  // The invalid pattern matches nothing, which leaves Bad with no members.
  EXPECT_EQ(outcome.rejected, (Rejections{{"Bad", "empty_after_filter"}}));
  // A's self-reference is removed, and B, reached second, loses its A member, so only A keeps a
  // group member.
  EXPECT_EQ(outcome.groups, R"([{"name":"A","proxies":["B","JP-01"],"type":"select"},)"
                            R"({"name":"B","proxies":["JP-01"],"type":"select"}])");
  // One warning is logged per dropped cycle member, naming the group and the member it lost.
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "WARN proxy_config::template_groups: [TemplateGroups] 模板组正则非法，按不匹配处理 "
                "pattern=/(/ error=missing ): (",
                "WARN proxy_config::template_groups: [TemplateGroups] "
                "模板策略组互相引用成环，已去掉该成员 group=A member=A",
                "WARN proxy_config::template_groups: [TemplateGroups] "
                "模板策略组互相引用成环，已去掉该成员 group=B member=A"}));
}

}  // namespace
}  // namespace quelt::rules
