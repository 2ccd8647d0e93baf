/*
 * Decides where one remote rule body comes from. fetch_remote_rule_body first checks the caller's
 * cache map against the refresh's wall-clock reading. If the cached body is missing, old or forced
 * past, it calls download. download enforces the refresh budget, picks a timeout, and hands the
 * request to parse_simple_get_envelope, which runs simple_http_get and unwraps its JSON envelope.
 * A good download overwrites the map entry, and a failed one falls back to the cached text; each
 * call raises exactly one counter.
 */
#include "core/groups/remote_rule_fetch.h"

#include <fmt/format.h>

#include <utility>

#include "core/fetch/simple_http_get.h"
#include "core/quelt_core.h"
#include "foundation/redact.h"
#include "foundation/user_agent.h"
#include "platform/json.h"
#include "platform/log.h"
#include "rules/remote_rule_doc.h"

namespace quelt {
namespace {

constexpr std::string_view kTarget = "proxy_ffi::quelt_core::remote_rules";

// Parses the body only to inspect it: the action given is irrelevant here, and only a Clash engine
// with Config format passes.
bool is_clash_template(std::string_view body) {
  const rules::RemoteRuleDoc doc = rules::parse_remote_rule_doc(body, rules::RuleAction::Proxy);
  return doc.engine == rules::RuleDocEngine::Clash && doc.format == rules::RuleDocFormat::Config;
}

// A fresh body, or why there is none.
std::expected<std::string, CoreError> download(QueltCore& core, const std::string& url,
                                               const RefreshStart& start, bool has_cached,
                                               BodyFetchFlags flags) {
  const RemoteRuleTimings& timings = core.options().remote_rules;
  // Budget example: with a 30 s budget, a call 31 s after start.monotonic returns net_timeout
  // without sending any request.
  const auto now = core.monotonic_now();
  // A clock reading before the start leaves the budget unspent.
  if (now > start.monotonic && now - start.monotonic >= timings.refresh_budget) {
    return std::unexpected(CoreError::internal("net_timeout", "远程规则刷新预算耗尽"));
  }
  // Only a forced download that has a cached body to fall back on gets the forced timeout. A
  // forced download with nothing cached uses the normal one.
  const std::chrono::seconds timeout =
      has_cached && flags.force ? timings.forced_download_timeout : timings.download_timeout;
  auto body = parse_simple_get_envelope(core, url, timeout);
  if (!body) return body;
  // A 2xx body that fails the template check is treated like a failed download, so the caller
  // falls back to the cached body.
  if (flags.require_clash_template && !is_clash_template(*body)) {
    return std::unexpected(CoreError::internal("internal_protocol", "2xx 正文不是 Clash 模板"));
  }
  return body;
}

}  // namespace

RefreshStart remote_rule_refresh_start(const QueltCore& core) {
  // Taken once per refresh, so that every fetch shares one budget start and one reference time for
  // cache ages.
  return {.monotonic = core.monotonic_now(),
          .wall_ms = unix_ms(core.options().engine_clocks.wall_now())};
}

std::uint64_t unix_ms(std::chrono::system_clock::time_point at) {
  const auto since_epoch =
      std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  // Pre-epoch and zero times both give 0, which avoids a negative value turning into a huge
  // unsigned one.
  return since_epoch > 0 ? static_cast<std::uint64_t>(since_epoch) : 0;
}

std::optional<std::string> fetch_remote_rule_body(QueltCore& core,
                                                  std::map<std::string, CachedDoc>& docs,
                                                  const std::string& url, const RefreshStart& start,
                                                  RefreshCounters& counters, BodyFetchFlags flags) {
  std::optional<std::string> cached;
  std::uint64_t age_ms = 0;
  if (const auto it = docs.find(url); it != docs.end()) {
    cached = it->second.body;
    // The age stays 0 when fetched_ms is at or after the refresh start, for example when the wall
    // clock has moved back, so such an entry counts as young.
    if (start.wall_ms > it->second.fetched_ms) age_ms = start.wall_ms - it->second.fetched_ms;
  }
  const auto window =
      static_cast<std::uint64_t>(core.options().remote_rules.freshness_window.count());
  // Example: with a window count of 60000 and an age of 59999, the cached body is reused; at an
  // age of 60000 a download is tried. force skips reuse whatever the age.
  if (cached && !flags.force && age_ms < window) {
    ++counters.cache_hit;
    return cached;
  }

  auto body = download(core, url, start, cached.has_value(), flags);
  if (body) {
    // The fetch time is the wall clock at completion, not start.wall_ms, so later refreshes
    // measure age from the actual download.
    docs.insert_or_assign(
        url,
        CachedDoc{.fetched_ms = unix_ms(core.options().engine_clocks.wall_now()), .body = *body});
    ++counters.fetched;
    return std::move(*body);
  }
  // The URL is redacted before it goes into either warning.
  const std::string shown_url = redact_sensitive(url).str();
  const std::string error = to_string(body.error());
  if (cached) {
    ++counters.stale;
    log::warn(kTarget, "[RemoteRules] 刷新失败，沿用过期缓存正文",
              {{"url", shown_url}, {"error", error}});
    return cached;
  }
  ++counters.failed;
  log::warn(kTarget, "[RemoteRules] 拉取失败且无缓存，本条远程规则本次不生效",
            {{"url", shown_url}, {"error", error}});
  return std::nullopt;
}

std::expected<std::string, CoreError> parse_simple_get_envelope(QueltCore& core,
                                                                std::string_view url,
                                                                std::chrono::seconds timeout) {
  const std::string user_agent = effective_user_agent(core.identity);
  auto envelope =
      simple_http_get(core, url, static_cast<std::uint64_t>(timeout.count()), user_agent, "[]");
  if (!envelope) return std::unexpected(std::move(envelope.error()));
  auto parsed = json::parse(*envelope);
  if (!parsed) {
    return std::unexpected(CoreError::internal(
        "internal_serialize_failed", fmt::format("parse envelope: {}", parsed.error().text())));
  }
  // A non-object envelope, or a missing or negative status, gives 0. For example, status 304
  // becomes net_http_status with "304", and a missing status becomes net_http_status with "0".
  const std::uint64_t status =
      parsed->is_object() ? json::non_negative_integer(json::member(*parsed, "status")).value_or(0)
                          : 0;
  if (status < 200 || status > 299) {
    return std::unexpected(CoreError::with_params("net_http_status", {std::to_string(status)}));
  }
  const json::Value* body = json::member(*parsed, "body");
  // A 2xx answer whose body is missing or not a string still succeeds, with an empty string.
  return body != nullptr && body->is_string() ? body->get<std::string>() : std::string();
}

}  // namespace quelt
