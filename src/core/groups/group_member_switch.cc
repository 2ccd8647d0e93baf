/*
 * Switches one proxy group's member on the running engine through the control API and records the
 * choice in the group-selection store. The select marker and the burst-cache reset happen before
 * any failure can return. The engine's running state is read before the request. Telemetry,
 * connection closing and the user-selected notice follow only a successful switch.
 */
#include "core/groups/group_member_switch.h"

#include <fmt/format.h>

#include <optional>
#include <string>

#include "core/engine_entries.h"
#include "core/group_selection_record.h"
#include "core/groups/group_control_requests.h"
#include "core/quelt_core.h"
#include "engine/clash_api.h"
#include "log/telemetry.h"
#include "platform/log.h"

namespace quelt {
namespace {

constexpr std::string_view kTarget = "proxy_ffi::quelt_core::proxy_groups";

// Does nothing without an active telemetry guard. Otherwise it tags the current node and adds one
// info breadcrumb of the form "switch G -> M".
void report_switch(TelemetryGuard& telemetry, std::string_view group, std::string_view member) {
  if (!telemetry.is_set()) return;
  telemetry.set_tag("subscription.current_node", member);
  sentry::Breadcrumb crumb;
  crumb.type = "default";
  crumb.category = "proxy";
  crumb.level = sentry::Level::Info;
  crumb.message = fmt::format("switch {} -> {}", group, member);
  telemetry.add_breadcrumb(std::move(crumb));
}

}  // namespace

std::expected<bool, CoreError> select_proxy_in_group(QueltCore& core, std::string_view group,
                                                     std::string_view member) {
  // Judged first so the marker step can ask this engine for its main
  // group; a failure to judge still comes after the marker.
  const auto judged = our_engine_api_port(core);
  // The port is passed only when it was judged and is non-zero. The returned notice is kept for
  // note_user_selected_other after a successful switch.
  const std::optional<std::string> notice = core.health().write_select_marker(
      core, group, member,
      judged && *judged != 0 ? std::optional<std::uint16_t>(*judged) : std::nullopt);
  log::info(kTarget, "▶ 切换策略组成员",
            {{"method", "select_proxy_in_group"}, {"group", group}, {"proxy", member}});
  lock_recover(core.proxy_groups_burst_cache, "proxy_groups_burst_cache")->reset();

  if (!judged) return std::unexpected(judged.error());
  const std::uint16_t port = *judged;

  const bool running = core_engine_running(core);
  // A port of 0 sends nothing and counts as a failed request with engine_not_running, so it takes
  // the same record-only or error path as an unanswered PUT.
  auto switched = port != 0 ? put_group_selection_blocking(core, port, group, member)
                            : std::unexpected(CoreError::from_code("engine_not_running"));
  if (!switched) {
    // With the engine running, the request's failure is returned unchanged and nothing is
    // recorded.
    if (running) return std::unexpected(std::move(switched.error()));
    if (auto recorded = record_group_selection(core, group, member); !recorded) {
      return std::unexpected(std::move(recorded.error()));
    }
    log::info(kTarget,
              fmt::format("[ProxyGroup] 控制面不可达且引擎未运行,仅持久化 selection: {} → {}",
                          group, member));
    return false;
  }

  // The engine has already switched, so a recording failure only warns and the result stays true.
  if (auto recorded = record_group_selection(core, group, member); !recorded) {
    log::warn(kTarget, fmt::format("[ProxyGroup] API 切换成功但持久化失败 {} → {}: {}", group,
                                   member, to_string(recorded.error())));
  }
  log::info(kTarget, fmt::format("[ProxyGroup] 已切换 {} → {}", group, member));
  report_switch(core.telemetry(), group, member);
  engine::close_all_connections_blocking(core.runtime(), port);
  core.health().note_user_selected_other(core, notice);
  return true;
}

}  // namespace quelt
