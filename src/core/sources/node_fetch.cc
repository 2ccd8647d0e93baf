/*
 * Builds the node list for the UI. build_candidate_inputs gathers the settings' URLs and SSPanel
 * section, and subscription_candidates turns them into candidate URLs plus the panel's answer. The
 * URLs are encrypted when needed and downloaded by fetch_subscription_resilient, then
 * finish_node_envelope applies rates and extra sources and stores the node array in
 * last_nodes_json. When the panel rejects the session, no candidate exists or the download fails,
 * extra_subs_active decides whether the merge runs on kEmptyEnvelope instead of an error being
 * returned.
 */
#include "core/sources/node_fetch.h"

#include <utility>
#include <vector>

#include "core/fetch/main_subscription_fetch.h"
#include "core/fetch/subscription_cache.h"
#include "core/quelt_core.h"
#include "core/session/fetch_result_nodes.h"
#include "core/settings/app_settings.h"
#include "core/sources/extra_subs_envelope.h"
#include "core/sources/source_fetch.h"
#include "core/sources/subscription_encryption.h"
#include "foundation/user_agent.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/unicode.h"

namespace quelt {

namespace {

constexpr std::string_view kTarget = "proxy_ffi::quelt_core::node_fetch";

// The envelope the merge starts from when there is no main subscription.
constexpr std::string_view kEmptyEnvelope = R"({"success":true,"nodes_json":"[]","node_count":0})";

// Every line of the operation names it.
std::vector<log::Field> method_fields(std::vector<log::Field> fields = {}) {
  // The method field is placed first, ahead of the caller's own fields.
  fields.insert(fields.begin(), log::Field("method", "fetch_nodes_for_ui"));
  return fields;
}

std::string strings_json(const std::vector<std::string>& items) {
  return json::dump(json::Value(items));
}

// Each header becomes a two-element [name, value] array, which keeps the order and any repeated
// names.
std::string iv_headers_json(const std::vector<std::pair<std::string, std::string>>& headers) {
  json::Value pairs = json::Value::array();
  for (const auto& [name, value] : headers) pairs.push_back(json::Value::array({name, value}));
  return json::dump(pairs);
}

// Whether the extra sources alone make a list worth returning in place of a
// failed download: a replace-all verdict or at least one node.
bool envelope_stands_in(std::string_view envelope_text) {
  // The replace-all verdict counts in either of its forms, the boolean replace_all_empty or the
  // error_code. Failing both, node_count must be a positive integer; a missing or malformed count
  // reads as 0.
  auto envelope = json::parse(envelope_text);
  if (!envelope || !envelope->is_object()) return false;
  const json::Value* replace_all_empty = json::member(*envelope, "replace_all_empty");
  if (replace_all_empty != nullptr && replace_all_empty->is_boolean() &&
      replace_all_empty->get<bool>()) {
    return true;
  }
  const json::Value* error_code = json::member(*envelope, "error_code");
  if (error_code != nullptr && error_code->is_string() &&
      error_code->get_ref<const std::string&>() == "sub_replace_all_empty") {
    return true;
  }
  return json::non_negative_integer(json::member(*envelope, "node_count")).value_or(0) > 0;
}

}  // namespace

std::string fill_version_from_app_version(QueltCore& core, std::string_view tmpl) {
  // The version is copied out so the lock is released before the template is filled.
  const std::string version = *lock_recover(core.identity.app_version, "app_version");
  return fill_version_placeholder(tmpl, version);
}

std::optional<SspanelSubscriptionConfig> read_cached_sspanel_subscription(QueltCore& core) {
  return *lock_recover(core.cached_sspanel_subscription, "cached_sspanel_subscription");
}

CandidateInputs build_candidate_inputs(const AppSettings& settings,
                                       std::optional<SspanelSubscriptionConfig> cached) {
  // Each API URL is wrapped as an object with a single url member.
  json::Value api_urls = json::Value::array();
  for (const ApiUrlEntry& entry : settings.api_settings.urls) {
    api_urls.push_back(json::Value{{"url", entry.url}});
  }
  CandidateInputs inputs{
      .subscription_urls_json = strings_json(settings.api_settings.subscription_urls),
      .api_urls_json = json::dump(api_urls),
      .subscription_prefix = settings.api_settings.subscription_prefix,
      .subscription_params = settings.subscription_params,
      .sspanel_subscription = std::move(cached)};
  // An SSPanel subscription section carried by the settings overrides the cached one; when the
  // settings have none, the cached copy passed in stays.
  if (settings.sspanel_metron_config && settings.sspanel_metron_config->subscription) {
    inputs.sspanel_subscription = settings.sspanel_metron_config->subscription;
  }
  return inputs;
}

std::string finish_node_envelope(QueltCore& core, std::string_view text,
                                 std::string_view session_json) {
  std::string envelope =
      apply_extra_subs_and_rates(core, text, session_json, source_fetch_callbacks(core));
  const std::string nodes = nodes_json_from_fetch_result(envelope);
  const std::string_view trimmed = unicode::trim(nodes);
  // Only a non-empty array replaces last_nodes_json, so a failed or empty merge keeps the previous
  // list.
  if (!trimmed.empty() && trimmed != "[]" && trimmed.starts_with('[')) {
    *lock_recover(core.last_nodes_json, "last_nodes_json") = std::string(trimmed);
  }
  return envelope;
}

std::expected<std::string, CoreError> fetch_nodes_for_ui(QueltCore& core,
                                                         std::string_view session_json,
                                                         const AppSettings& settings) {
  const CandidateInputs inputs =
      build_candidate_inputs(settings, read_cached_sspanel_subscription(core));
  SubscriptionCandidates candidates = subscription_candidates(core, session_json, inputs);

  // A rejected session ends the call here unless an extra source is active; in that case it falls
  // through to the steps below, which can merge the extra sources alone.
  if (candidates.answer.kind == PanelAnswer::Kind::AuthInvalid) {
    if (!extra_subs_active(core)) {
      log::warn(kTarget, "会话已失效且无三方订阅，直接上抛 panel_auth_invalid", method_fields());
      return std::unexpected(
          candidates.answer.rejection.value_or(CoreError::from_code("panel_auth_invalid")));
    }
    log::warn(kTarget, "会话已失效，跳过主订阅仅合并三方", method_fields());
  }
  // extra_subs_active is asked again here and may read the user store again; its answer steers
  // both fallbacks below.
  const bool extra = extra_subs_active(core);

  if (candidates.urls.empty()) {
    if (candidates.answer.kind == PanelAnswer::Kind::NoAnswer) {
      // The subscription cache is tried only when the panel gave no answer at all, and before any
      // extra-only merge.
      if (std::optional<std::string> cached = read_subscription_cache(core, {})) {
        log::warn(kTarget, "面板无应答且无候选地址，沿用订阅缓存", method_fields());
        return finish_node_envelope(core, *cached, session_json);
      }
    }
    if (extra) {
      log::info(kTarget, "主订阅无候选 URL，仅用三方订阅合并", method_fields());
      // kEmptyEnvelope is a successful envelope with no nodes, so the result holds only
      // extra-source nodes.
      return finish_node_envelope(core, kEmptyEnvelope, session_json);
    }
    log::warn(kTarget, "❌ 没有可用的订阅 URL", method_fields());
    return std::unexpected(CoreError::from_code("sub_fetch_fallback_missing"));
  }
  log::info(kTarget, "多源候选就绪", method_fields({{"url_count", candidates.urls.size()}}));

  const EncryptedSubscriptionUrls encrypted = encrypt_subscription_urls_if_needed(
      candidates.urls, {.key = settings.api_settings.key,
                        .path = settings.api_settings.path,
                        .api_urls_json = inputs.api_urls_json,
                        .subscription_urls_json = inputs.subscription_urls_json,
                        .subscription_prefix = settings.api_settings.subscription_prefix});
  // An empty user agent is passed when no custom one is set; otherwise "{version}" in the custom
  // string is filled in.
  const std::string user_agent =
      settings.custom_user_agent.empty()
          ? std::string()
          : fill_version_from_app_version(core, settings.custom_user_agent);

  auto downloaded = fetch_subscription_resilient(core, strings_json(encrypted.urls), user_agent, 0,
                                                 iv_headers_json(encrypted.headers));
  if (downloaded) {
    log::info(kTarget, "✓ 主订阅拉取成功，进入三方合并",
              method_fields({{"chars", downloaded->size()}}));
    return finish_node_envelope(core, *downloaded, session_json);
  }
  // The error text is taken now, because the error itself may be moved out below.
  const std::string error = to_string(downloaded.error());
  if (!extra) {
    log::info(kTarget, "❌ 节点拉取失败", method_fields({{"err", error}}));
    return std::unexpected(std::move(downloaded.error()));
  }
  log::info(kTarget, "主订阅拉取失败，改用三方订阅合并", method_fields({{"err", error}}));
  std::string merged = finish_node_envelope(core, kEmptyEnvelope, session_json);
  // If the extra sources give neither nodes nor a replace-all verdict, the download's error is
  // returned rather than an empty list.
  if (envelope_stands_in(merged)) return merged;
  log::warn(kTarget, "❌ 三方兜底后仍无节点，透传主订阅错误", method_fields({{"err", error}}));
  return std::unexpected(std::move(downloaded.error()));
}

}  // namespace quelt
