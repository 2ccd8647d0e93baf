// Remote rule documents come from operators and users over the network:
// parsing, converting and merging any text must neither crash nor hang.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_target.h"
#include "platform/json.h"
#include "rules/remote_rule_doc.h"
#include "rules/remote_rule_merge.h"

namespace quelt::fuzz::rules_remote_doc_fuzz {

quelt::json::OrderedValue base_config() {
  quelt::json::OrderedValue config = quelt::json::OrderedValue::object();
  config["proxies"] = quelt::json::OrderedValue::array({{{"name", "hk-1"}}});
  config["proxy-groups"] = quelt::json::OrderedValue::array(
      {{{"name", "PROXY"}, {"proxies", quelt::json::OrderedValue::array({"hk-1"})}}});
  config["rule-providers"] = quelt::json::OrderedValue::object();
  config["rules"] = quelt::json::OrderedValue::array({"DOMAIN,u.test,DIRECT", "MATCH,PROXY"});
  return config;
}

}  // namespace quelt::fuzz::rules_remote_doc_fuzz

QUELT_FUZZ_TARGET(rules_remote_doc_fuzz) {
  if (size == 0) return 0;
  using namespace quelt::rules;
  // The first byte picks the action and the strategy; the rest is the body.
  const auto action = static_cast<RuleAction>(data[0] % 3);
  const RemoteRuleMode mode =
      (data[0] & 0x04) != 0 ? RemoteRuleMode::ReplaceAll : RemoteRuleMode::Merge;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  const RemoteRuleDoc doc = parse_remote_rule_doc(text, action);
  const std::optional<quelt::json::OrderedValue> json = remote_rule_doc_to_json(doc);
  if (!json) return 0;

  quelt::json::OrderedValue config = base_config();
  RemoteRuleApplyStats stats;
  std::optional<RemoteTemplateContext> context;
  if ((data[0] & 0x08) != 0) {
    context = RemoteTemplateContext{.keep_user_rules = (data[0] & 0x10) != 0,
                                    .user_rules_len = 1,
                                    .main = "PROXY",
                                    .group_targets = {{"Media", "PROXY"}}};
  }
  apply_remote_rule_doc(config, *json, mode, stats, "PROXY", context, 1);
  (void)quelt::json::dump(config);
  return 0;
}
