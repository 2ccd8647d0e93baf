/*
 * Answers user-info requests from a burst entry younger than kUserInfoBurstWindow; otherwise it
 * parses the Session, fetches through the resilience routing with user_info_operation, stamps a
 * new burst entry and merges the result into the cached account record. merge_cached_user_info
 * copies keys from two tables, one for the Session and one for the fetched info, each key under
 * its own rule, after clearing the record on an account switch. Each cell is locked briefly on its
 * own, and neither is locked while the request runs.
 */
#include "core/session/panel_user_info.h"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/quelt_core.h"
#include "core/session/panel_call.h"
#include "core/session/panel_routing.h"
#include "core/session/session.h"
#include "core/session/user_info_json.h"
#include "platform/json.h"
#include "platform/log.h"

namespace quelt {

namespace {

constexpr std::string_view kTarget = "proxy_ffi::quelt_core::panel";

// These are the rules copy_keys applies to a key that is present. NonEmptyString copies only a
// string of at least one character, AnyString copies any string including an empty one, and
// AnyValue copies anything, null included.
enum class Copy { NonEmptyString, AnyString, AnyValue };

struct CachedKey {
  std::string_view key;
  Copy when;
};

constexpr CachedKey kSessionKeys[] = {{"token", Copy::NonEmptyString},
                                      {"panel_url", Copy::NonEmptyString}};
// These are the keys of the fetched UserInfo JSON kept in the record; others, such as id or
// upload, are dropped. An empty plan_name keeps the older name, but an empty email or uuid
// replaces the old one, and a null expire_time replaces a cached date.
constexpr CachedKey kUserInfoKeys[] = {
    {"email", Copy::AnyString},         {"plan_id", Copy::AnyValue},
    {"plan_name", Copy::NonEmptyString}, {"uuid", Copy::AnyString},
    {"total_traffic", Copy::AnyValue},  {"used_traffic", Copy::AnyValue},
    {"remaining_traffic", Copy::AnyValue}, {"balance", Copy::AnyValue},
    {"commission_balance", Copy::AnyValue}, {"expire_time", Copy::AnyValue},
    {"online_count", Copy::AnyValue},
};

json::Value object_or_empty(std::string_view text) {
  auto value = json::parse(text);
  return value && value->is_object() ? std::move(*value) : json::Value::object();
}

bool copies(const json::Value& value, Copy when) {
  switch (when) {
    case Copy::NonEmptyString: return value.is_string() && !value.get_ref<const std::string&>().empty();
    case Copy::AnyString: return value.is_string();
    case Copy::AnyValue: return true;
  }
  return false;
}

template <std::size_t N>
void copy_keys(json::Value& into, const json::Value& from, const CachedKey (&keys)[N]) {
  for (const CachedKey& key : keys) {
    const json::Value* value = json::member(from, key.key);
    // A missing key, or one its rule rejects, leaves the record's old entry in place.
    if (value != nullptr && copies(*value, key.when)) into[std::string(key.key)] = *value;
  }
}

std::optional<std::string> non_empty_string(const json::Value& object, std::string_view key) {
  const json::Value* value = json::member(object, key);
  if (value == nullptr || !value->is_string() || value->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  return value->get<std::string>();
}

// A key counts only when both sides hold a non-empty string. For example, cached email "a@x"
// against fetched "b@x" is a switch, while a fetched email of "" proves nothing and the uuid
// decides.
bool account_changed(const json::Value& cached, const json::Value& fetched) {
  for (std::string_view key : {"email", "uuid"}) {
    auto old_value = non_empty_string(cached, key);
    auto new_value = non_empty_string(fetched, key);
    if (old_value && new_value && *old_value != *new_value) return true;
  }
  return false;
}

// Reads the entry under the cell's lock, which is released on return. For example, with an entry
// stored at t, a call at t+499 ms gets the JSON and a call at t+500 ms gets none.
std::optional<std::string> fresh_burst_entry(QueltCore& core) {
  const auto now = core.monotonic_now();
  auto burst = lock_recover(core.panel_user_info_burst_cache, "panel_user_info_burst_cache");
  if (!burst->has_value()) return std::nullopt;
  const auto stored = (*burst)->fetched_at;
  // An entry stamped later than now counts as just stored.
  if (now >= stored && now - stored >= kUserInfoBurstWindow) return std::nullopt;
  log::debug(kTarget, "[Panel] 命中 burst cache,跳过 HTTP");
  return (*burst)->user_info_json;
}

}  // namespace

std::string merge_cached_user_info(std::string_view cached, std::string_view session_json,
                                   std::string_view user_info_json) {
  json::Value record = object_or_empty(cached);
  const json::Value fetched = object_or_empty(user_info_json);
  // The reset comes before the Session keys are copied, so the new account's token and panel_url
  // land in the fresh record.
  if (account_changed(record, fetched)) {
    log::info(kTarget, "[Panel] 检测到账号切换（email/uuid 变化），重置用户信息缓存");
    record = json::Value::object();
  }
  // Reads the raw Session text rather than a panel::Session, so token and panel_url are taken as
  // the JSON holds them; a Session that is not an object adds nothing.
  if (auto session = json::parse(session_json); session && session->is_object()) {
    copy_keys(record, *session, kSessionKeys);
  }
  copy_keys(record, fetched, kUserInfoKeys);
  return json::dump(record);
}

std::expected<std::string, CoreError> user_info_operation(QueltCore& core,
                                                          const panel::Session& session,
                                                          const panel::PanelClient& client) {
  auto info = run_panel_call(
      core, [&](std::stop_token stop) { return client.get_user_info(session, std::move(stop)); });
  // core_error_from_panel receives "panel_user_info_failed" as its code, together with the panel's
  // error.
  if (!info) return std::unexpected(core_error_from_panel("panel_user_info_failed", info.error()));
  return user_info_to_json(*info);
}

std::expected<std::string, CoreError> panel_get_user_info(QueltCore& core,
                                                          std::string_view session_json) {
  log::info(kTarget, "[Panel] 获取用户信息开始");
  // Checked before the Session is parsed, so within the window even an unreadable Session gets the
  // cached answer.
  if (auto burst = fresh_burst_entry(core)) return std::move(*burst);
  auto session = parse_session(session_json);
  if (!session) return std::unexpected(std::move(session.error()));
  auto fetched = run_with_resilience_session<std::string>(
      core, *session, [&](const panel::PanelClient& client) {
        return user_info_operation(core, *session, client);
      });
  if (!fetched) return std::unexpected(std::move(fetched.error()));
  // info refers into fetched, which is moved out only at the end, so the burst entry, the log and
  // the merge all use the same text; the burst stamp is read after the request has returned.
  const std::string& info = *fetched;

  *lock_recover(core.panel_user_info_burst_cache, "panel_user_info_burst_cache") =
      PanelUserInfoBurstCache{.user_info_json = info, .fetched_at = core.monotonic_now()};

  const json::Value parsed = object_or_empty(info);
  const json::Value* plan = json::member(parsed, "plan_name");
  log::info(kTarget, fmt::format("[Panel] 获取用户信息成功, plan={}",
                                 plan != nullptr && plan->is_string()
                                     ? plan->get_ref<const std::string&>()
                                     : std::string("-")));
  {
    // Taken after the burst cell's temporary lock has gone out of scope, so the two cells are
    // never held together.
    auto cached = lock_recover(core.cached_user_info, "cached_user_info");
    *cached = merge_cached_user_info(*cached, session_json, info);
    log::info(kTarget, "[Panel] 用户信息缓存已更新");
  }
  return std::move(*fetched);
}

}  // namespace quelt
