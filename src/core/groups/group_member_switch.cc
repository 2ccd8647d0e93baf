#include "core/groups/group_member_switch.h"

#include <fmt/format.h>

#include <optional>
#include <string>

#include "core/group_selection_record.h"
#include "core/groups/group_control_requests.h"
#include "core/quelt_core.h"
#include "engine/api_port_hint.h"
#include "engine/clash_api.h"
#include "log/telemetry.h"
#include "platform/log.h"

namespace quelt {
namespace {

constexpr std::string_view kTarget = "proxy_ffi::quelt_core::proxy_groups";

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
  // Read first so the marker step can ask this engine for its main group;
  // a failure to read it still comes after the marker.
  auto recorded_port = recorded_api_port(core);
  const std::optional<std::string> notice = core.health().write_select_marker(
      core, group, member,
      recorded_port ? std::optional<std::uint16_t>(*recorded_port) : std::nullopt);
  log::info(kTarget, "▶ 切换策略组成员",
            {{"method", "select_proxy_in_group"}, {"group", group}, {"proxy", member}});
  lock_recover(core.proxy_groups_burst_cache, "proxy_groups_burst_cache")->reset();

  if (!recorded_port) return std::unexpected(recorded_port.error());
  const std::uint16_t port = *recorded_port != 0 ? *recorded_port : engine::kDefaultApiPort;
  const bool running = core.read_engine()->state().kind == engine::EngineState::Kind::Running;

  auto switched = put_group_selection_blocking(core, port, group, member);
  if (!switched) {
    if (running) return std::unexpected(std::move(switched.error()));
    if (auto recorded = record_group_selection(core, group, member); !recorded) {
      return std::unexpected(std::move(recorded.error()));
    }
    log::info(kTarget,
              fmt::format("[ProxyGroup] 控制面不可达且引擎未运行,仅持久化 selection: {} → {}",
                          group, member));
    return false;
  }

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
