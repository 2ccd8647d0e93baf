/*
 * Runs the front end's node health check and acts on what it finds. It first records a CheckStart
 * (the stop epoch and the fault clock), then resolves a node hint. It skips on Xray or when
 * another check holds the in-flight flag, and otherwise blocks on run_health_check inside the
 * core's runtime. If the outcome says the node answered, the fault notice is cleared; if it
 * carries a fault context, a notice is published; if it carries a switch plan, the switch is
 * applied. Publishing and switching both compare the stop epoch and the select marker against that
 * CheckStart, so a selection made while the check ran voids the conclusion. The file also ranks a
 * notice's alternatives and builds display names without flag emoji.
 */
#include "core/health/node_health_check.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "core/engine_probes.h"
#include "core/engine_stop.h"
#include "core/groups/group_member_switch.h"
#include "core/health/health_options.h"
#include "core/health/node_fault.h"
#include "core/health/standby_user.h"
#include "core/quelt_core.h"
#include "node/rate.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/unicode.h"

namespace quelt {
namespace {

constexpr std::string_view kTarget = "proxy_ffi::quelt_core::node_health";
constexpr std::string_view kMethod = "node_health_check";
// Caps how many alternatives a fault notice lists; extra ranked entries are cut off after sorting.
constexpr std::size_t kMaxAlternatives = 3;
// The order matters: the first key that holds a non-blank string wins, so "selected_node" outranks
// "current".
constexpr std::array<std::string_view, 4> kNodeHintKeys = {"selected_node", "selectedNode", "node",
                                                           "current"};

std::optional<std::string> session_selected_node(QueltCore& core) {
  return lock_recover(core.session, "session")->selected_node;
}

// A blank argument and a parsed value with no usable key both fall back to the session's node.
// Text that does not parse returns no hint at all and does not consult the session.
std::optional<std::string> node_hint_of(QueltCore& core, std::string_view argument) {
  if (unicode::trim(argument).empty()) return session_selected_node(core);
  auto parsed = json::parse(argument);
  if (!parsed) return std::nullopt;
  for (std::string_view key : kNodeHintKeys) {
    const json::Value* value = json::member(*parsed, key);
    if (value == nullptr || !value->is_string()) continue;
    const std::string_view trimmed = unicode::trim(value->get_ref<const std::string&>());
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return session_selected_node(core);
}

// tested stays 0, which marks the report as a skip; current is empty when there is no hint.
NodeHealthReport skip_report(const std::optional<std::string>& node) {
  return NodeHealthReport{.current = node.value_or("")};
}

// Clears the single-flight flag however the check ends.
class InFlightCheck {
 public:
  // Only built after the compare-exchange has set the flag, so the destructor clears the flag this
  // call set, on every return path.
  explicit InFlightCheck(std::atomic<bool>& flag) : flag_(flag) {}
  ~InFlightCheck() { flag_.store(false); }
  InFlightCheck(const InFlightCheck&) = delete;
  InFlightCheck& operator=(const InFlightCheck&) = delete;

 private:
  std::atomic<bool>& flag_;
};

// No label when rates are hidden or the node's rate is unknown.
std::optional<std::string> rate_text(bool show_rates, std::optional<double> rate) {
  if (!show_rates || !rate) return std::nullopt;
  return node::format_rate_label(*rate);
}

}  // namespace

// Nodes with the failed node's rate sort first, because false orders before true in other_rate.
// Example: failed rate 1.0; A(rate 2.0, 50 ms, pos 0), B(1.0, 120 ms, pos 1), C(1.0, 80 ms, pos 2)
// ranks C, B, A. The failed node itself is dropped by name.
std::vector<NodeFaultAlt> rank_fault_alternatives(const FaultContext& context,
                                                  const NodeRateLookup& rates, bool show_rates) {
  const std::optional<double> failed_rate = rates.lookup_node_rate(context.node);
  struct Entry {
    bool other_rate;
    std::uint32_t delay_ms;
    std::size_t position;
    std::optional<double> rate;
  };
  std::vector<Entry> entries;
  for (std::size_t i = 0; i < context.alive_nodes.size(); ++i) {
    const ProbeHit& hit = context.alive_nodes[i];
    if (hit.name == context.node) continue;
    const std::optional<double> rate = rates.lookup_node_rate(hit.name);
    entries.push_back({!same_node_rate(rate, failed_rate), hit.delay_ms, i, rate});
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    // position breaks delay ties by finishing order and later indexes back into alive_nodes for
    // the name.
    return std::tie(a.other_rate, a.delay_ms, a.position) <
           std::tie(b.other_rate, b.delay_ms, b.position);
  });
  if (entries.size() > kMaxAlternatives) entries.resize(kMaxAlternatives);
  std::vector<NodeFaultAlt> alternatives;
  for (const Entry& entry : entries) {
    const std::string& name = context.alive_nodes[entry.position].name;
    alternatives.push_back(NodeFaultAlt{.name = name,
                                        .delay_ms = entry.delay_ms,
                                        .display = strip_flag_emoji(name),
                                        .rate_text = rate_text(show_rates, entry.rate)});
  }
  return alternatives;
}

namespace {

// epoch is the stop epoch when the check began; at_ms is the earliest time a select marker must
// carry to count as a selection during the check.
struct CheckStart {
  std::uint64_t epoch = 0;
  std::uint64_t at_ms = 0;
};

// Publishes the notice for the failed node unless a selection or a stop
// happened since the check began. Under node_switch_lock.
std::optional<NodeFaultNotice> publish_fault_notice(QueltCore& core, const FaultContext& context,
                                                    const CheckStart& start) {
  // Rates are loaded before the switch lock is taken, so holding the lock covers only the
  // staleness checks and the write.
  const SharedRateLookup rates = load_node_rates(core);
  std::lock_guard switching(core.statics().node_switch_lock);
  if (core.stop_epoch.load() != start.epoch) {
    log::info(kTarget, "[NodeFault] 检查期间用户换过节点或已断开，故障结论作废",
              {{"node", context.node}});
    return std::nullopt;
  }
  // Only a marker that names a different node voids the notice; a marker that reselects the failed
  // node does not.
  if (auto selected = read_select_marker(core.data_dir(), start.at_ms, context.group);
      selected && *selected != context.node) {
    log::info(kTarget, "[NodeFault] 检查期间别的进程换了节点，故障结论作废",
              {{"node", context.node}, {"selected", *selected}});
    return std::nullopt;
  }
  const std::optional<NodeFaultNotice> previous = load_fault_notice(core);
  const bool show_rates = *lock_recover(core.cached_show_node_rate, "cached_show_node_rate");
  const std::uint64_t now_ms = fault_clock_ms(core);
  const std::optional<double> failed_rate = rates->lookup_node_rate(context.node);

  NodeFaultNotice notice{
      .node = context.node,
      .display = strip_flag_emoji(context.node),
      .rate_text = rate_text(show_rates, failed_rate),
      .since_ms = now_ms,
      .alternatives = rank_fault_alternatives(context, *rates, show_rates),
      .acked = false,
  };
  // A repeated failure of the same node keeps the first since_ms and the user's acknowledgement,
  // so re-checks neither restart the clock nor re-raise an acknowledged notice.
  if (previous && previous->node == context.node) {
    notice.since_ms = previous->since_ms;
    notice.acked = previous->acked;
  }
  // A failed write is only logged; the notice is still returned, so this process reports it even
  // though other processes cannot read it.
  if (auto written = write_fault_notice(core, notice); !written) {
    log::warn(kTarget, "[NodeFault] 通告落盘失败，其它进程读不到",
              {{"error", to_string(written.error())}});
  }
  log::warn(kTarget, "[NodeFault] 当前节点故障，已生成通告（不自动切换）",
            {{"node", notice.node},
             {"alternatives", notice.alternatives.size()},
             {"acked", notice.acked}});
  return notice;
}

// Switches the main group to the plan's target; false when a selection or
// a stop since the check began made the plan stale (the report is then
// reset to its node alone).
bool apply_switch_plan(QueltCore& core, const SwitchPlan& plan, const CheckStart& start,
                       NodeHealthReport& report) {
  // Unlike the fault path, any select marker since the start voids the plan, whatever node it
  // names.
  if (core.stop_epoch.load() != start.epoch ||
      read_select_marker(core.data_dir(), start.at_ms, plan.group)) {
    log::info(kTarget, "[NodeHealth] 检查期间用户换过节点，放弃自动切换",
              {{"group", plan.group}, {"to", plan.target}});
    std::string current = std::move(report.current);
    // The report is reset to its node alone, so tested becomes 0 and the caller's early return
    // yields a skip-shaped report.
    report = NodeHealthReport{};
    report.current = std::move(current);
    return false;
  }
  auto switched = select_proxy_in_group(core, plan.group, plan.target);
  // A true value means the engine took the switch; a false value means the choice was only
  // persisted, and it is handled as a failure below.
  if (switched && *switched) {
    log::info(kTarget, "[NodeHealth] 已自动切到最快可用节点",
              {{"group", plan.group}, {"from", report.current}, {"to", plan.target}});
    set_selected_node(core.session, plan.target);
    report.ok = true;
    report.current = plan.target;
    report.switched_to = plan.target;
    return true;
  }
  const std::string reason = switched ? "仅落盘，引擎侧未生效" : to_string(switched.error());
  log::warn(kTarget, "[NodeHealth] 自动切换失败",
            {{"group", plan.group}, {"to", plan.target}, {"reason", reason}});
  // Still returns true: the plan was current, and the caller logs completion with a report that
  // shows the node down and no switch.
  report.ok = false;
  report.switched_to.reset();
  report.delay_ms.reset();
  return true;
}

}  // namespace

// Regional indicators are U+1F1E6–U+1F1FF. Only a pair is removed (with any U+FE0F between the two
// halves) together with the ASCII spaces that follow it; a lone indicator is kept. Example: "🇯🇵
// Tokyo" becomes "Tokyo".
std::string strip_flag_emoji(std::string text) {
  const auto regional = [](char32_t cp) { return cp >= 0x1F1E6 && cp <= 0x1F1FF; };
  const auto symbol_at = [&text](std::size_t pos) -> std::optional<unicode::Utf8Char> {
    if (pos >= text.size()) return std::nullopt;
    auto decoded = unicode::decode_utf8_at(text, pos);
    return decoded ? std::optional(*decoded) : std::nullopt;
  };
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::optional<unicode::Utf8Char> symbol = symbol_at(pos);
    // Copying one byte at a time lets decoding resynchronise on the next byte.
    if (!symbol) {  // an ill-formed byte passes through
      out += text[pos++];
      continue;
    }
    if (regional(symbol->cp)) {
      std::size_t next = pos + symbol->len;
      std::optional<unicode::Utf8Char> after = symbol_at(next);
      while (after && after->cp == 0xFE0F) {
        next += after->len;
        after = symbol_at(next);
      }
      if (after && regional(after->cp)) {
        next += after->len;
        while (next < text.size() && text[next] == ' ') ++next;
        pos = next;
        continue;
      }
    }
    out.append(text, pos, symbol->len);
    pos += symbol->len;
  }
  return std::string(unicode::trim(out));
}

NodeHealthReport node_health_check(QueltCore& core, std::string_view argument) {
  // Captured before anything else, so a selection or stop made while the hint is read still voids
  // the result.
  const CheckStart start{.epoch = core.stop_epoch.load(), .at_ms = fault_clock_ms(core)};
  const std::optional<std::string> node = node_hint_of(core, argument);
  if (core.read_engine()->engine_type() == engine::EngineType::Xray) {
    log::info(kTarget, "xray 无 Clash API 控制面，跳过节点健康检查", {{"method", kMethod}});
    return skip_report(node);
  }
  bool idle = false;
  // idle must be false for the exchange to succeed; a concurrent caller sees true and returns the
  // skip report at once.
  if (!core.statics().health_check_in_flight.compare_exchange_strong(idle, true)) {
    log::info(kTarget, "已有一次健康检查在飞，本次跳过", {{"method", kMethod}});
    return skip_report(node);
  }
  const InFlightCheck in_flight(core.statics().health_check_in_flight);

  HealthCheckOptions options = health_check_options(core, node);
  // Held until this function returns, across the blocking check and the follow-up steps.
  const StandbyUserRegistration standby_user = register_standby_user(core.statics());
  log::info(kTarget, "▶ 节点健康检查",
            {{"method", kMethod},
             {"api_port", options.api_port},
             {"batch_enabled", options.delay_test_enabled}});
  auto checked = core.runtime().block_on([&core, &options](std::stop_token stop) {
    return run_health_check(core, std::move(options), stop);
  });
  // Only a runtime shutting down ends the check without an outcome.
  HealthCheckOutcome outcome = checked ? std::move(*checked) : HealthCheckOutcome{};
  if (!checked) outcome.report = skip_report(node);
  NodeHealthReport& report = outcome.report;

  // The notice is cleared only when the node answered and no fault context came back.
  if (!outcome.fault_context && report.ok) clear_node_fault_notice(core, "current_node_ok");
  if (outcome.fault_context) {
    report.fault = publish_fault_notice(core, *outcome.fault_context, start);
  }
  // A stale plan returns early, skipping the completion log.
  if (outcome.switch_plan && !apply_switch_plan(core, *outcome.switch_plan, start, report)) {
    return report;
  }
  log::info(kTarget, "✓ 节点健康检查完成",
            {{"method", kMethod},
             {"ok", report.ok},
             {"switched", report.switched_to.has_value()},
             {"fault", report.fault.has_value()},
             {"tested", report.tested},
             {"alive", report.alive}});
  return report;
}

}  // namespace quelt
