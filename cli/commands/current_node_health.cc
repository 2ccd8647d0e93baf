/*
 * Runs the closing health check of a connect and tells the user the outcome.
 * check_current_node_health reads the stored login, pauses, asks the core to check the node in use
 * and logs the report. It then takes the first outcome that holds: a switch (saved as the selected
 * node), a skipped check (logged only), a working node, a fault notice with alternatives (printed,
 * then acknowledged), or a plain down message worded by the counts.
 */
#include "cli/commands/current_node_health.h"

#include <fmt/format.h>

#include <string_view>

#include "cli/cli_config.h"
#include "cli/terminal/console_output.h"
#include "core/health/node_fault.h"
#include "core/health/node_health_check.h"
#include "platform/log.h"

namespace quelt::cli {
namespace {

constexpr std::string_view kTarget = "quelt_cli::commands";

constexpr std::chrono::milliseconds kBeforeHealthCheck{1000};

void show_fault_notice(QueltCore& core, const NodeFaultNotice& notice, std::uint32_t tested) {
  print_err(fmt::format("  ❌ 当前节点不可用: {}\n", printable_text(notice.display)));
  if (notice.alternatives.empty()) {
    print_err(fmt::format("     暂无可用备选节点（测了 {} 个）\n", tested));
  } else {
    print_err("     可手动切换到以下节点：\n");
    for (const NodeFaultAlt& alt : notice.alternatives) {
      const std::string name = printable_text(alt.display);
      print_err(alt.rate_text ? fmt::format("     - {} [{}] {} ms\n", name,
                                            printable_text(*alt.rate_text), alt.delay_ms)
                              : fmt::format("     - {} {} ms\n", name, alt.delay_ms));
    }
  }
  // The notice is acknowledged only after it has been printed; a failed acknowledgement is only
  // logged, and the printed lines stand.
  if (auto acked = ack_fault_notice(core, notice.node, notice.since_ms); !acked) {
    log::warn(kTarget, fmt::format("[健康检查] 标记通告已提示失败: {}", to_string(acked.error())));
  }
}

void show_node_down(const NodeHealthReport& report) {
  // alive > 0 means some tested node answered yet the core did not switch; tested == 1 means only
  // the current node was tested; otherwise, say tested = 4 and alive = 0, none of the four
  // answered.
  if (report.alive > 0) {
    print_err(fmt::format("  ❌ 当前节点不可用，自动切换失败（测了 {} 个，{} 个可用）\n",
                          report.tested, report.alive));
  } else if (report.tested == 1) {
    print_err("  ❌ 当前节点不可用\n");
  } else {
    print_err(fmt::format("  ❌ 当前节点不可用，且无其它可用节点（测了 {} 个）\n", report.tested));
  }
}

}  // namespace

void check_current_node_health(QueltCore& core, const std::string& data_dir,
                               const std::function<void(std::chrono::milliseconds)>& sleep) {
  const CliConfig config = CliConfig::load(data_dir);
  if (!config.session_json) return;
  sleep(kBeforeHealthCheck);
  const NodeHealthReport report = node_health_check(core, *config.session_json);
  log::info(kTarget, fmt::format("[健康检查] 当前节点={}, 可用={}, 切换到={}, 测了={}, 可用数={}",
                                 report.current, report.ok, report.switched_to.value_or(""),
                                 report.tested, report.alive));
  if (report.switched_to) {
    // Loaded again rather than reusing `config`, so the store as it stands after the check, which
    // can take about 25 s, is what gets saved with the new node.
    CliConfig fresh = CliConfig::load(data_dir);
    fresh.selected_node = *report.switched_to;
    static_cast<void>(fresh.save(data_dir));  // a failure is logged by the store
    print_out(fmt::format(
        "  ⚠️ 当前节点不可用，已切换到 {}（测了 {} 个，{} 个可用）\n",
        printable_text(strip_flag_emoji(*report.switched_to)), report.tested, report.alive));
  } else if (report.tested == 0) {
    log::info(kTarget, "[健康检查] 本次跳过（无可用控制面或测速被关闭）");
  } else if (report.ok) {
    print_out(report.delay_ms
                  ? fmt::format("  ✅ 当前节点连通: {} ({}ms)\n", printable_text(report.current),
                                *report.delay_ms)
                  : fmt::format("  ✅ 当前节点连通: {}\n", printable_text(report.current)));
  } else if (report.fault) {
    show_fault_notice(core, *report.fault, report.tested);
  } else {
    show_node_down(report);
  }
}

}  // namespace quelt::cli
