/*
 * Fetches the user's subscription for a Session JSON. panel_get_subscription parses the session,
 * runs subscription_operation through the session-aware routing, and on success stores a non-empty
 * plan name in the core's cached_user_info record. token_fingerprint is a separate helper that
 * hashes a trimmed token.
 */
#include "core/session/panel_subscription.h"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/quelt_core.h"
#include "core/session/panel_call.h"
#include "core/session/panel_routing.h"
#include "core/session/session.h"
#include "foundation/user_agent.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/unicode.h"

namespace quelt {

namespace {

constexpr std::string_view kTarget = "proxy_ffi::quelt_core::panel";

void remember_plan_name(QueltCore& core, const std::string& name) {
  // The lock is taken first and the poison flag checked afterwards, so a poisoned record is left
  // untouched.
  auto cached = core.cached_user_info.lock_plain();
  if (core.cached_user_info.poisoned()) return;
  auto record = json::parse(*cached);
  // A record that is no object (never written so) is replaced.
  json::Value object = record && record->is_object() ? std::move(*record) : json::Value::object();
  // Other keys of an existing object are kept; only plan_name is replaced.
  object["plan_name"] = name;
  *cached = json::dump(object);
  log::info(kTarget, fmt::format("[Panel] 获取订阅成功, plan_name={}", name));
}

}  // namespace

std::optional<std::string> subscription_plan_name(const panel::SubscriptionInfo& info) {
  // A plan_name that is present wins even when it is empty, so an empty one hides the plan's own
  // name.
  if (info.plan_name) return info.plan_name;
  if (info.plan) return info.plan->name;
  return std::nullopt;
}

std::string token_fingerprint(std::string_view token) {
  // For example, "  abc " is hashed as "token:abc".
  return sha256_hex8(fmt::format("token:{}", unicode::trim(token)));
}

std::expected<panel::SubscriptionInfo, CoreError> subscription_operation(
    QueltCore& core, const panel::Session& session, const panel::PanelClient& client) {
  auto info = run_panel_call(core, [&](std::stop_token stop) {
    return client.get_subscription(session, std::move(stop));
  });
  if (!info) {
    return std::unexpected(core_error_from_panel("panel_subscription_failed", info.error()));
  }
  return std::move(*info);
}

std::expected<panel::SubscriptionInfo, CoreError> panel_get_subscription(
    QueltCore& core, std::string_view session_json) {
  log::info(kTarget, "[Panel] 获取订阅开始");
  auto session = parse_session(session_json);
  // A broken Session is returned before any request is made.
  if (!session) return std::unexpected(std::move(session.error()));
  auto info = run_with_resilience_session<panel::SubscriptionInfo>(
      core, *session, [&](const panel::PanelClient& client) {
        return subscription_operation(core, *session, client);
      });
  if (!info) return info;
  // An empty name writes nothing, including an empty plan_name that hid the plan's name.
  if (auto name = subscription_plan_name(*info); name && !name->empty()) remember_plan_name(core, *name);
  return info;
}

}  // namespace quelt
