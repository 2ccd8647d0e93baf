/*
 * Measures one node's delay through an engine's Clash control API and turns every way of not
 * measuring into a NodeDelayReason. test_node_delay checks, in a fixed order, the engine kind, the
 * settings switch, the node text, protocol support and the control port. It returns at the first
 * check that fails, so the reason reported is always the earliest one. Only after all of them pass
 * does it block on the core's runtime to run clash_delay_with_retry. That loop is shared with
 * other delay tests through its hooks. The raw delay is then reduced by the configured percentage
 * before it is returned.
 */
#include "core/health/node_delay.h"

#include <fmt/format.h>

#include <utility>

#include "core/health/delay_test_params.h"
#include "core/health/test_engine.h"
#include "core/quelt_core.h"
#include "engine/clash_api.h"
#include "node/engine_support.h"
#include "node/standard_node.h"
#include "platform/log.h"
#include "platform/runtime.h"

namespace quelt {
namespace {

constexpr std::string_view kTarget = "proxy_ffi::quelt_core::speed_test";

// Every outcome that is not Measured carries an empty delay, which keeps the rule that delay_ms is
// present only with Measured.
NodeDelayOutcome no_delay(NodeDelayReason reason) { return {.delay_ms = {}, .reason = reason}; }

// The settings switch that gates this kind of test; none when the settings
// lock is poisoned (the test then counts as failed, not as switched off).
std::optional<bool> delay_test_switch_on(QueltCore& core, DelayTestSwitch gate) {
  auto settings = core.cached_delay_test.lock_plain();
  if (core.cached_delay_test.poisoned()) return std::nullopt;
  // Each gate reads only its own field: a single-node request ignores `enabled`, and an automatic
  // candidate ignores `single_node_enabled`.
  return gate == DelayTestSwitch::SingleNodeEnabled ? settings->single_node_enabled
                                                    : settings->enabled;
}

}  // namespace

std::optional<std::uint32_t> clash_delay_with_retry(const DelayProbe& probe, std::stop_token stop,
                                                    const DelayAttemptHooks& hooks) {
  // Runs `attempts` requests at most; with attempts 0 no request is sent and none is returned.
  // Example with attempts 2 and a 200 ms pause: the first request fails, the loop pauses 200 ms,
  // and the second is sent; if that also fails, the loop returns none with no pause after it.
  for (std::uint32_t attempt = 1; attempt <= probe.attempts; ++attempt) {
    // Stop is checked before each request, so a stop that arrives during a pause or a failed
    // request prevents the next one.
    if (stop.stop_requested()) return std::nullopt;
    if (hooks.before_attempt) hooks.before_attempt();
    const auto delay = engine::clash_delay(probe.api_port, probe.node_name, probe.test_url,
                                           probe.timeout_ms, stop);
    if (delay) {
      // after_success receives the engine's raw delay; any reduction is left to the caller.
      if (hooks.after_success) hooks.after_success(*delay);
      if (attempt > 1) log::info(kTarget, fmt::format("[测速] 第 {} 次尝试成功", attempt));
      return delay;
    }
    if (hooks.after_failure) hooks.after_failure();
    // No pause follows the last attempt or when retry_pause_ms is 0; a false result from the sleep
    // ends the loop with none instead of another request.
    if (attempt < probe.attempts && probe.retry_pause_ms > 0 &&
        !runtime::sleep_for(std::chrono::milliseconds(probe.retry_pause_ms), stop)) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

NodeDelayOutcome test_node_delay(QueltCore& core, std::string node_json, std::uint16_t api_port,
                                 DelayTestSwitch gate) {
  // The engine kind is checked before the switch, so an Xray engine reports NoControlApi even when
  // the test is switched off.
  if (is_xray_engine(core, "test_node_delay")) return no_delay(NodeDelayReason::NoControlApi);

  const std::optional<bool> switch_on = delay_test_switch_on(core, gate);
  if (!switch_on) {
    log::warn(kTarget,
              "[test_node_delay] cached_delay_test lock 失败: poisoned lock: another "
              "task failed inside");
    return no_delay(NodeDelayReason::ProbeFailed);
  }
  if (!*switch_on) {
    log::info(kTarget, fmt::format("[test_node_delay] OSS delayTest.{}=false 短路",
                                   gate == DelayTestSwitch::SingleNodeEnabled ? "singleNodeEnabled"
                                                                              : "enabled"));
    return no_delay(NodeDelayReason::Disabled);
  }

  auto node = node::parse_node_json(node_json);
  if (!node) {
    log::warn(kTarget, fmt::format("[test_node_delay] 节点解析失败 json_len={}b: {}",
                                   node_json.size(), node.error().text()));
    return no_delay(NodeDelayReason::NodeUnreadable);
  }

  campus_check_for_nodes(core, std::span(&*node, 1), CampusDomains::NodeServerNamesOnly);

  const auto engine_type = delay_test_engine_type(core);
  // When the engine type is unknown, the protocol check is skipped and the test goes ahead.
  if (engine_type && !node::node_supported_by_engine(*engine_type, *node)) {
    log::info(kTarget, fmt::format("[test_node_delay] node={} 协议 {} 不受当前引擎支持，跳过",
                                   node->name, node::protocol_tag(node->protocol)));
    return no_delay(NodeDelayReason::ProtocolUnsupported);
  }

  const DelayTestParams params = delay_test_params(core);
  const auto port = resolve_test_api_port(core, api_port, node_json);
  // A failed port resolution gives NoControlApi, the same reason as the Xray case, rather than
  // ProbeFailed.
  if (!port) {
    log::info(kTarget, "[test_node_delay] 没有可用的引擎 Clash API，测不出",
              {{"node", node->name}, {"error", to_string(port.error())}});
    return no_delay(NodeDelayReason::NoControlApi);
  }

  const DelayProbe probe{.node_name = node->name,
                         .test_url = params.test_url,
                         .timeout_ms = params.timeout_ms,
                         .api_port = *port,
                         .retry_pause_ms = params.retry_pause_ms,
                         .attempts = params.retry_attempts};
  const auto raw = core.runtime().block_on(
      [&probe](std::stop_token stop) { return clash_delay_with_retry(probe, stop); });
  // Both an empty result from the runtime and a loop that returned none end as ProbeFailed.
  if (!raw || !*raw) {
    log::debug(kTarget, fmt::format("[test_node_delay] node={} URL 测试失败 / 超时", node->name));
    return no_delay(NodeDelayReason::ProbeFailed);
  }
  // Only the adjusted value is returned; the raw one appears in the log line alone.
  const std::uint32_t adjusted = reduce_delay_ms(**raw, params.reduction_percent);
  log::info(kTarget, fmt::format("[test_node_delay] ✅ node={} raw={}ms percent={}% adjusted={}ms",
                                 node->name, **raw, params.reduction_percent, adjusted));
  return {.delay_ms = adjusted, .reason = NodeDelayReason::Measured};
}

}  // namespace quelt
