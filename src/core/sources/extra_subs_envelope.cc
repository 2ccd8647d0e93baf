/*
 * Rewrites the main subscription's node-list envelope in two stages. with_rates parses the JSON
 * text held in the envelope's nodes_json string, sets each node's "rate" from the node rate table
 * (refreshing the table from the session first when one is given) and serialises it back.
 * apply_extra_subs_and_rates then passes that node array to merge_scope_by_account and writes the
 * merge outcome into the envelope. extra_subs_active and user_sub_replace_all read the cached
 * config cells and the user subscription store to decide whether extra sources apply and whether
 * the user's entries replace the main list.
 */
#include "core/sources/extra_subs_envelope.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "core/quelt_core.h"
#include "core/session/fetch_result_nodes.h"
#include "core/session/session.h"
#include "core/sources/node_rates.h"
#include "core/sources/user_subscription.h"
#include "platform/log.h"
#include "platform/unicode.h"

namespace quelt {

namespace {

constexpr std::string_view kTarget = "proxy_ffi::quelt_core::extra_subs";

// True when at least one entry in the store is enabled; an empty entry list gives false.
bool store_has_enabled_entry(const UserSubEnvelope& store) {
  return std::any_of(store.content.entries.begin(), store.content.entries.end(),
                     [](const UserSubEntryFfi& e) { return e.enabled; });
}

// The envelope object and its node array, when the envelope has nodes to
// rate.
struct RateableEnvelope {
  json::Value envelope;
  json::Value nodes;
};

// Parses twice: first the envelope, then the JSON text inside its nodes_json string. It returns
// nothing for a non-object envelope, for a missing or non-string nodes_json, and for a node list
// that is not an array or is empty, so with_rates returns such text untouched.
std::optional<RateableEnvelope> rateable_envelope(std::string_view text) {
  auto envelope = json::parse(text);
  if (!envelope || !envelope->is_object()) return std::nullopt;
  const json::Value* nodes_json = json::member(*envelope, "nodes_json");
  if (nodes_json == nullptr || !nodes_json->is_string()) return std::nullopt;
  auto nodes = json::parse(nodes_json->get_ref<const std::string&>());
  if (!nodes || !nodes->is_array() || nodes->empty()) return std::nullopt;
  return RateableEnvelope{std::move(*envelope), std::move(*nodes)};
}

std::string with_rates(QueltCore& core, std::string text, std::string_view session_json) {
  // In replace-all mode the user's nodes take the main list's place, so the main nodes are not
  // rated and the text comes back unchanged.
  if (user_sub_replace_all(core)) {
    log::info(kTarget, "[倍率] 完全替代模式，跳过主订阅倍率合并");
    return text;
  }
  std::optional<RateableEnvelope> rateable = rateable_envelope(text);
  if (!rateable) {
    log::debug(kTarget, "[倍率] 信封无可合并节点，原样返回");
    return text;
  }
  // A blank session skips the refresh and the table is read as it stands; a session that fails to
  // parse is skipped the same way, without a log line.
  if (!unicode::trim(session_json).empty()) {
    if (auto session = parse_session(session_json)) refresh_node_rates(core, *session);
  }
  const NodeRateTable table = read_node_rate_table(core);
  std::size_t matched = 0;
  for (json::Value& node : rateable->nodes) {
    if (!node.is_object()) continue;
    const json::Value* name = json::member(node, "name");
    // A node without a string name is looked up under an empty name.
    const std::string key = name != nullptr && name->is_string() ? name->get<std::string>() : "";
    const auto found = table.find(key);
    if (found == table.end()) {
      // A node with no table entry loses any rate it arrived with, so an old rate is never left in
      // place.
      node.erase("rate");
      continue;
    }
    // JSON has no literal for NaN or infinity, so such a rate is written as null; the node still
    // counts as matched.
    node["rate"] = std::isfinite(found->second) ? json::Value(found->second) : json::Value();
    ++matched;
  }
  log::info(kTarget, "[倍率] 已套用倍率表",
            {{"matched", matched}, {"total", rateable->nodes.size()}});
  // nodes_json holds JSON as a string, so the rated array is dumped to text before the envelope
  // itself is dumped.
  rateable->envelope["nodes_json"] = json::dump(rateable->nodes);
  return json::dump(rateable->envelope);
}

}  // namespace

// Operator sources are checked first and decide the answer without reading the disk; the user
// store is read only when the userSubscription switch or guest mode is on.
bool extra_subs_active(QueltCore& core) {
  {
    // The section is copied inside its own scope so that its lock is released before the other
    // cells are taken.
    const ExtraSubscriptionsConfig section =
        *lock_recover(core.cached_extra_subs, "cached_extra_subs");
    const bool operator_source_on =
        section.enabled &&
        std::any_of(section.sources.begin(), section.sources.end(), [](const auto& source) {
          return source.enabled && !unicode::trim(source.url).empty();
        });
    if (operator_source_on) return true;
  }
  if (!lock_recover(core.cached_user_sub_cfg, "cached_user_sub_cfg")->enabled &&
      !*lock_recover(core.guest_mode, "guest_mode")) {
    log::info(kTarget, "[三方订阅] 三方源未激活：OSS 源关闭且 userSubscription 未开启");
    return false;
  }
  const bool active = store_has_enabled_entry(load_user_subscriptions(core.data_dir()));
  log::info(kTarget, "[三方订阅] 自建订阅是否有启用条目", {{"active", active}});
  return active;
}

bool user_sub_replace_all(QueltCore& core) {
  if (!lock_recover(core.cached_user_sub_cfg, "cached_user_sub_cfg")->enabled) return false;
  const UserSubEnvelope store = load_user_subscriptions(core.data_dir());
  // A store that failed to load never counts as replace-all, even when its content names that
  // strategy.
  return unicode::trim(store.content.strategy) == "replaceAll" && store_has_enabled_entry(store) &&
         !store.load_error;
}

std::string apply_extra_subs_and_rates(QueltCore& core, std::string_view text,
                                       std::string_view session_json,
                                       const ExtraSourceFetch& fetch) {
  // Rates go in first, so the main nodes handed to the merge already carry them.
  std::string result = with_rates(core, std::string(text), session_json);
  const std::string main_json = nodes_json_from_fetch_result(result);
  const ExtraMergeOutcome merged = merge_scope_by_account(core, main_json, session_json, fetch);
  // When nothing was contributed and no failure needs reporting, the rated text is returned as it
  // is, and every other envelope field stays untouched.
  if (merged.extra_count == 0 && merged.user_count == 0 && merged.failed_count == 0 &&
      !merged.replace_all) {
    log::info(kTarget, "[三方订阅] 三方贡献 0 节点且无失败源，原样返回主订阅结果",
              {{"primary", merged.primary_count}, {"failed", merged.failed_count}});
    return result;
  }
  auto envelope = json::parse(result);
  if (!envelope) {
    log::warn(kTarget, "[三方订阅] 订阅结果 JSON 无法解析，只回合并后的节点数组");
    // Without a readable envelope there is nowhere to write the counts, so the caller gets only
    // the merged node array.
    return merged.nodes_json;
  }
  auto merged_nodes = json::parse(merged.nodes_json);
  // node_count is the size of the merged array; if that text is not a JSON array, the count is 0.
  const std::size_t total = merged_nodes && merged_nodes->is_array() ? merged_nodes->size() : 0;
  json::Value& object = *envelope;
  // A parsed value that is not an object, such as an array, is replaced by an empty object, so
  // only the merge fields remain.
  if (!object.is_object()) object = json::Value::object();
  object["nodes_json"] = merged.nodes_json;
  object["node_count"] = total;
  object["replace_all"] = merged.replace_all;
  object["replace_all_empty"] = merged.replace_all_empty;
  object["failed_sources"] = merged.failed_count;
  object["failed_source_names"] = merged.failed_source_names;
  // Replace mode with no user node is reported as a failure with this code, whatever the main
  // download did.
  if (merged.replace_all_empty) {
    object["success"] = false;
    object["error"] = "";
    object["error_code"] = "sub_replace_all_empty";
  }
  log::info(kTarget, "[三方订阅] 已合并进订阅结果",
            {{"primary", merged.primary_count},
             {"extra", merged.extra_count},
             {"user", merged.user_count},
             {"failed", merged.failed_count},
             {"total", total}});
  return json::dump(object);
}

}  // namespace quelt
