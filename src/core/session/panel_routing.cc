/*
 * Routes every panel request of the core. run_panel_routing takes the start endpoint from the
 * api_endpoints cell and calls one_attempt for each endpoint, moving on through
 * rotate_api_endpoint as long as failures are of the network or CDN class. one_attempt uses the
 * pre-proxy manager's state to choose a plain client, forced_attempt (hop first, direct as
 * fallback) or direct_first_attempt (direct first, hop as fallback), so one attempt makes at most
 * two requests. Hop outcomes reach the manager's accounting only where the hop itself is at fault;
 * redirects, CDN blocks and business errors never count against it.
 */
#include "core/session/panel_routing.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "core/quelt_core.h"
#include "core/session/api_endpoints.h"
#include "core/session/panel_client_builder.h"
#include "foundation/error_codes.h"
#include "foundation/redact.h"
#include "platform/ascii_text.h"
#include "platform/log.h"
#include "resilience/pre_proxy_manager.h"

namespace quelt {

namespace {

constexpr std::string_view kTarget = "proxy_ffi::quelt_core::panel";

using Attempt = std::expected<void, CoreError>;
using resilience::PreProxyManager;

// At most this many endpoint changes per call: five endpoints in all.
constexpr std::size_t kMaxRotations = 4;

enum class Route { Network, CdnBlocked, Other };

// An error code with no known class counts as Plain, so it routes as Other and goes back to the
// caller with no fallback and no rotation.
Route route_of(const CoreError& error) {
  switch (error_class_of(error.code).value_or(ErrorClass::Plain)) {
    case ErrorClass::NetworkFailure: return Route::Network;
    case ErrorClass::CdnInterception: return Route::CdnBlocked;
    default: return Route::Other;
  }
}

std::string redacted(std::string_view url) { return redact_sensitive(url).str(); }

PreProxyForced forced_flag(bool forced) { return forced ? PreProxyForced::Yes : PreProxyForced::No; }

// A failure to build the client becomes the attempt's error, and the operation is then not called.
Attempt request_through(QueltCore& core, std::string_view url, std::string_view type,
                        const std::optional<std::string>& proxy,
                        const PanelOperation<void>& operation) {
  auto client = build_panel_client(core, url, type, proxy);
  if (!client) return std::unexpected(std::move(client.error()));
  return operation(*client);
}

// The "attempt" field is always 2. It marks the switch to the second request within the same
// attempt, not a change of endpoint.
void log_fallback(std::string_view url, const CoreError& error) {
  log::warn(kTarget, "[QueltCore] 面板请求降级到下一个端点",
            {{"attempt", 2}, {"url", redacted(url)}, {"err", to_string(error)}});
}

Attempt forced_attempt(QueltCore& core, PreProxyManager& pre, std::string_view url,
                       std::string_view type, const PanelOperation<void>& operation) {
  // Forced mode asks for the hop URL first. Without one it goes direct silently and reports
  // nothing to the manager.
  const std::optional<std::string> proxy = pre.get_proxy_url_forced();
  log::info(kTarget, fmt::format("[QueltCore] run_with_resilience: 强制模式 (panel_url={}, "
                                 "proxy_url={}, integrated={}, degraded={})",
                                 redacted(url), debug_proxy_url(proxy), pre.integrated(),
                                 pre.degraded()));
  if (!proxy) {
    log::info(kTarget, fmt::format("[QueltCore] run_with_resilience: 前置代理暂不可用，静默直连 "
                                   "(panel_url={})",
                                   redacted(url)));
    return request_through(core, url, type, std::nullopt, operation);
  }
  auto client = build_panel_client(core, url, type, proxy);
  if (!client) return std::unexpected(std::move(client.error()));
  Attempt proxied = operation(*client);
  if (proxied) {
    log::info(kTarget, "[QueltCore] run_with_resilience: 强制模式代理请求成功");
    // Success through the hop feeds the manager's accounting.
    pre.report_success();
    return proxied;
  }
  const CoreError& error = proxied.error();
  // A redirect or a CDN page is the panel's answer, not a fault of the hop.
  if (is_redirect_error(error)) {
    log::info(kTarget, fmt::format("[QueltCore] run_with_resilience: 强制模式代理请求被面板重定向"
                                   "(非代理故障): {}，尝试直连",
                                   to_string(error)));
    // The direct retry's result is returned as it is, and the hop is not reported as failed.
    return request_through(core, url, type, std::nullopt, operation);
  }
  switch (route_of(error)) {
    case Route::CdnBlocked:
      log::info(kTarget, fmt::format("[QueltCore] run_with_resilience: CDN 拦截(非代理故障): {}，"
                                     "尝试直连绕过",
                                     to_string(error)));
      // As with a redirect, the request is retried directly to get past the CDN, and no failure is
      // reported against the hop.
      return request_through(core, url, type, std::nullopt, operation);
    case Route::Network: {
      log::warn(kTarget, fmt::format("[QueltCore] run_with_resilience: 强制模式代理网络错误: {}，"
                                     "降级直连...",
                                     to_string(error)));
      log_fallback(url, error);
      // Only a network-class error through the hop counts as a hop failure. Leaving forced mode is
      // left to the manager's threshold, so a direct success here reports nothing.
      pre.report_failure();
      log::info(kTarget, fmt::format("[QueltCore] run_with_resilience: 尝试直连 (panel_url={})",
                                     redacted(url)));
      auto direct = build_panel_client(core, url, type, std::nullopt);
      if (!direct) return std::unexpected(std::move(direct.error()));
      Attempt result = operation(*direct);
      if (result) {
        log::info(kTarget, "[QueltCore] run_with_resilience: 强制模式直连成功 "
                           "(不立刻降级，依赖 report_failure 阈值)");
      } else {
        log::warn(kTarget, fmt::format("[QueltCore] run_with_resilience: 强制模式直连也失败: {}",
                                       to_string(result.error())));
      }
      // The direct result decides the attempt either way. A network or CDN failure here still
      // leads to endpoint rotation in run_panel_routing.
      return result;
    }
    case Route::Other: break;
  }
  log::debug(kTarget, fmt::format("[QueltCore] run_with_resilience: 强制模式代理业务错误(非网络): "
                                  "{}，直接返回",
                                  to_string(error)));
  // A business error through the hop is returned without a direct retry.
  return proxied;
}

Attempt direct_first_attempt(QueltCore& core, PreProxyManager& pre, std::string_view url,
                             std::string_view type, const PanelOperation<void>& operation) {
  log::info(kTarget, fmt::format("[QueltCore] run_with_resilience: 非强制模式，直连优先 "
                                 "(panel_url={})",
                                 redacted(url)));
  auto client = build_panel_client(core, url, type, std::nullopt);
  if (!client) return std::unexpected(std::move(client.error()));
  // In non-forced mode the hop is asked only after the direct request fails with a network-class
  // error.
  Attempt direct = operation(*client);
  if (direct) {
    log::debug(kTarget, "[QueltCore] run_with_resilience: 非强制模式直连成功");
    return direct;
  }
  const CoreError& error = direct.error();
  // A CDN-class direct error goes back to the endpoint loop, which marks that endpoint.
  if (route_of(error) != Route::Network) {
    // A CDN block is not retried through the hop: the endpoint loop moves on.
    log::debug(kTarget, fmt::format("[QueltCore] run_with_resilience: 非强制模式直连业务错误"
                                    "(非网络): {}，直接返回",
                                    to_string(error)));
    return direct;
  }
  log::warn(kTarget, fmt::format("[QueltCore] run_with_resilience: 非强制模式直连网络错误: {}，"
                                 "尝试前置代理...",
                                 to_string(error)));
  log_fallback(url, error);
  const std::optional<std::string> proxy = pre.get_proxy_url();
  // Without a hop URL the direct error stands and drives the endpoint rotation.
  if (!proxy) {
    log::warn(kTarget, "[QueltCore] run_with_resilience: 前置代理不可用 (未启动/已降级)，"
                       "返回直连错误");
    return direct;
  }
  log::info(kTarget, fmt::format("[QueltCore] run_with_resilience: 尝试前置代理 (proxy_url={})",
                                 debug_proxy_url(proxy)));
  auto proxied_client = build_panel_client(core, url, type, proxy);
  if (!proxied_client) return std::unexpected(std::move(proxied_client.error()));
  Attempt proxied = operation(*proxied_client);
  if (proxied) {
    log::info(kTarget, "[QueltCore] run_with_resilience: 非强制模式前置代理请求成功");
    pre.report_success();
    return proxied;
  }
  const CoreError& proxy_error = proxied.error();
  // A redirect through the hop is the panel's answer even when it is classed as network, so it is
  // kept out of report_failure. A CDN block through the hop is not reported either.
  if (route_of(proxy_error) == Route::Network && !is_redirect_error(proxy_error)) {
    log::warn(kTarget, fmt::format("[QueltCore] run_with_resilience: 非强制模式前置代理网络错误: {}",
                                   to_string(proxy_error)));
    pre.report_failure();
  } else {
    log::warn(kTarget, fmt::format("[QueltCore] run_with_resilience: 非强制模式前置代理业务错误"
                                   "(非网络): {}",
                                   to_string(proxy_error)));
  }
  // The hop's error, not the direct one, decides the attempt and its route in the endpoint loop.
  return proxied;
}

void restart_if_needed(PreProxyManager& pre, std::string_view restarting,
                       std::string_view failed_prefix, log::Level level) {
  if (!pre.needs_restart()) return;
  log::emit(level, kTarget, restarting);
  // A failed restart is only logged; the request goes on with whatever proxy URL the manager gives
  // next.
  if (auto restarted = pre.restart_engine(); !restarted) {
    log::warn(kTarget, fmt::format("{}{}", failed_prefix, restarted.error()));
  }
}

Attempt one_attempt(QueltCore& core, std::string_view url, std::string_view type,
                    const PanelOperation<void>& operation) {
  PreProxyManager& pre = core.pre_proxy_manager();
  const bool forced = pre.is_forced();
  const bool internal = is_intranet_panel(url, forced_flag(forced));
  // An intranet panel or a disabled pre-proxy skips both fallback paths and makes one request on
  // make_client's client. make_client runs its own restart check.
  if (internal || !pre.is_enabled()) {
    log::debug(kTarget, fmt::format("[QueltCore] run_with_resilience: 前置代理未启用或面板在内网，"
                                    "直接执行 (panel_url={}, internal={})",
                                    redacted(url), internal));
    auto client = make_client(core, url, type);
    if (!client) return std::unexpected(std::move(client.error()));
    return operation(*client);
  }
  restart_if_needed(pre, "[QueltCore] run_with_resilience: 前置代理节点已切换，重启引擎...",
                    "[QueltCore] run_with_resilience: 前置代理重启失败: ", log::Level::Info);
  // The restart check runs before the mode's path, so both paths see the restarted engine.
  return forced ? forced_attempt(core, pre, url, type, operation)
                : direct_first_attempt(core, pre, url, type, operation);
}

}  // namespace

bool is_redirect_error(const CoreError& error) {
  // net_redirect_loop needs no status. Any code other than net_http_status, or one without
  // parameters, is not a redirect.
  if (error.code == "net_redirect_loop") return true;
  if (error.code != "net_http_status" || error.params.empty()) return false;
  std::string_view status = error.params.front();
  // One leading '+' is allowed, so "+302" and "0302" both read as 302.
  if (status.starts_with('+')) status.remove_prefix(1);
  // The digit check rejects what from_chars would stop at early. For example, "3.0" fails here
  // instead of reading as 3.
  if (status.empty() || !std::all_of(status.begin(), status.end(), ascii::is_digit)) return false;
  std::uint16_t value = 0;
  // A value above 65535 gives result_out_of_range, so "70000" is not a redirect rather than a
  // wrapped number.
  const auto [end, ec] = std::from_chars(status.data(), status.data() + status.size(), value);
  return ec == std::errc() && end == status.data() + status.size() && value >= 300 && value <= 399;
}

std::expected<panel::PanelClient, CoreError> make_client(QueltCore& core,
                                                         std::string_view panel_url,
                                                         std::string_view panel_type) {
  PreProxyManager& pre = core.pre_proxy_manager();
  // A restart here is logged at WARN, while one_attempt logs the same restart at INFO.
  restart_if_needed(pre, "[QueltCore] make_client: 前置代理节点已切换，重启引擎...",
                    "[QueltCore] make_client: 前置代理重启失败: ", log::Level::Warn);
  const bool forced = pre.is_forced();
  const bool internal = is_intranet_panel(panel_url, forced_flag(forced));
  // An internal panel never uses the hop. Otherwise forced mode takes the forced hop URL and
  // non-forced mode the ordinary one, and either may be none.
  const std::optional<std::string> proxy = internal ? std::nullopt
                                           : forced ? pre.get_proxy_url_forced()
                                                    : pre.get_proxy_url();
  log::debug(kTarget,
             fmt::format("[QueltCore] make_client: panel_url={}, panel_type={}, proxy_url={}, "
                         "forced={}",
                         redacted(panel_url), panel_type, debug_proxy_url(proxy), forced));
  return build_panel_client(core, panel_url, panel_type, proxy);
}

void log_session_routing(const panel::Session& session) {
  log::debug(kTarget, fmt::format("[QueltCore] run_with_resilience_session: panel_url={}, "
                                  "panel_type={}",
                                  redacted(session.panel_url), panel::to_string(session.panel_type)));
}

std::expected<void, CoreError> run_panel_routing(QueltCore& core, std::string_view panel_url,
                                                 std::string_view panel_type,
                                                 const PanelOperation<void>& operation) {
  std::string url;
  std::size_t endpoint_count = 0;
  {
    // A current endpoint stored after an earlier rotation overrides the caller's panel_url. The
    // cell is released before any request is made.
    auto state = lock_recover(core.api_endpoints, "api_endpoints");
    url = state->current.value_or(std::string(panel_url));
    endpoint_count = state->endpoints.size();
  }
  const std::string start_url = url;
  // With five endpoints the limit is 4, and the loop tries five URLs: the attempt made at
  // rotations 4 breaks after it fails. With one endpoint or none the limit is 0, and only one URL
  // is tried.
  const std::size_t rotation_limit =
      std::min(endpoint_count == 0 ? 0 : endpoint_count - 1, kMaxRotations);
  std::size_t rotations = 0;
  std::optional<CoreError> last_error;

  while (true) {
    Attempt attempt = one_attempt(core, url, panel_type, operation);
    if (attempt) {
      // Success on the first URL leaves current as it is; only an endpoint reached by rotation is
      // stored for later calls.
      if (rotations > 0) {
        log::info(kTarget, fmt::format("[ApiEndpoint] 第 {} 次轮换后成功: {}", rotations,
                                       redacted(url)));
        lock_recover(core.api_endpoints, "api_endpoints")->current = url;
      }
      return attempt;
    }
    const Route route = route_of(attempt.error());
    // A business error ends the call at once and leaves current untouched.
    if (route == Route::Other) return attempt;
    // The clock is read before the lock is taken, so the lock covers only the endpoint
    // bookkeeping.
    const std::uint64_t reading = core.endpoint_clock.now_ms();
    std::optional<std::string> next;
    {
      auto state = lock_recover(core.api_endpoints, "api_endpoints");
      // Only a CDN block is marked against the endpoint; a network failure rotates without marking
      // it.
      if (route == Route::CdnBlocked) mark_endpoint_failure(*state, url, reading);
      // The error is kept on every failure, so when the list runs out the last endpoint's error is
      // the one returned.
      last_error = std::move(attempt.error());
      next = rotate_api_endpoint(*state, url);
      if (next) {
        log::info(kTarget, fmt::format("[ApiEndpoint] {} 失败({})，换到 {}", redacted(url),
                                       route == Route::Network ? "Network" : "CdnBlocked",
                                       redacted(*next)));
      }
    }
    if (!next) break;
    url = std::move(*next);
    // When the limit is reached, the URL just taken from next is not tried.
    if (rotations == rotation_limit) break;
    ++rotations;
  }
  // Once the endpoints are exhausted, current is set back to the URL this call started from.
  lock_recover(core.api_endpoints, "api_endpoints")->current = start_url;
  // last_error is always set here, because every break comes after it is assigned.
  return std::unexpected(std::move(*last_error));
}

}  // namespace quelt
