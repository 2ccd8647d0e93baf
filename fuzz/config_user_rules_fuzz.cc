// user_rules.json is edited by hand: whatever it holds, the generator's
// path through it (split against the built-in rules, label groups, rule
// lines) must not crash or hang. Rule lines go into the engine's YAML and
// are checked there; here they only have to be made.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/user_rules.h"
#include "fuzz/fuzz_target.h"
#include "platform/json.h"
#include "rules/default_rules.h"
#include "rules/group_labels.h"

namespace json = quelt::json;

QUELT_FUZZ_TARGET(config_user_rules_fuzz) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto document = json::parse(text);
  if (!document || !document->is_object()) return 0;
  std::vector<json::Value> listed;
  if (auto it = document->find("rules"); it != document->end() && it->is_array()) {
    listed.assign(it->begin(), it->end());
  }

  // Label groups as the generator makes them, plus a fixed one so that a
  // label the document does not proxy can still name a group.
  quelt::config::LabelGroupMap label_groups = {{"流媒体", "Media"}};
  for (const std::string& label : quelt::rules::proxied_default_labels(*document)) {
    label_groups[label] = quelt::rules::label_group_name(label);
  }
  const quelt::config::UserRuleContext context{label_groups, "PROXY"};

  std::vector<std::string> lines;
  for (const json::Value& rule : listed) quelt::config::user_rules_to_mihomo(context, lines, rule);
  const quelt::rules::RuleSplit split = quelt::rules::split_rules_against_defaults(listed);
  lines.clear();
  for (const json::Value& rule : split.user_part) {
    quelt::config::user_rules_to_mihomo(context, lines, rule);
  }
  for (const json::Value& rule : split.builtin_part) {
    quelt::config::user_rules_to_mihomo(context, lines, rule);
  }
  return 0;
}
