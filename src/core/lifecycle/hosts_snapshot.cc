#include "core/lifecycle/hosts_snapshot.h"

#include <fmt/format.h>

#include <cstddef>
#include <optional>
#include <set>
#include <string>

#include "core/lifecycle/engine_restart.h"
#include "core/lifecycle/engine_status.h"
#include "core/lifecycle/engine_stop.h"
#include "core/lifecycle/hot_reload.h"
#include "core/quelt_core.h"
#include "foundation/process_slots.h"
#include "platform/log.h"

namespace quelt {
namespace {

constexpr std::string_view kTarget = "proxy_ffi::quelt_core::helpers";

bool engine_runs(QueltCore& core) {
  const EngineStatus::Kind kind = engine_status(core).kind;
  return kind == EngineStatus::Kind::Running || kind == EngineStatus::Kind::Standby;
}

// The servers of the session's nodes; empty when the session lock is
// poisoned, no engine was started or the list does not parse.
std::set<std::string> session_node_servers(QueltCore& core) {
  std::optional<std::string> nodes_json;
  {
    const auto session = core.session.lock_plain();
    if (core.session.poisoned()) return {};
    nodes_json = session->nodes_json;
  }
  if (!nodes_json) return {};
  auto nodes = node::parse_node_list_json(*nodes_json);
  if (!nodes) return {};
  std::set<std::string> servers;
  for (const node::StandardNode& node : *nodes) servers.insert(node.server);
  return servers;
}

// Campus domains the running nodes use that have no probe verdict yet.
std::size_t pending_campus_domains(QueltCore& core) {
  const std::set<std::string> servers = session_node_servers(core);
  const ResolvedHostsMap resolved = engine_resolved_hosts();
  std::size_t pending = 0;
  for (const auto& [domain, candidates] : engine_extra_hosts()) {
    if (servers.contains(domain) && !resolved.contains(domain)) ++pending;
  }
  return pending;
}

void restart_to_probe(QueltCore& core, std::string_view source, std::size_t pending) {
  log::info(kTarget,
            fmt::format("[{}] 引擎在跑且 {} 个在用的校园域名尚无探测结论,就地重启以重新探测",
                        source, pending));
  auto restarted = restart_with_current_session(core);
  if (restarted) {
    log::info(kTarget, fmt::format("[{}] ✅ 引擎已重启,校园网映射按新探测结果生效", source));
    return;
  }
  log::error(kTarget, fmt::format("[{}] 引擎重启失败,强制清理到 Idle 让壳感知: {}", source,
                                  to_string(restarted.error())));
  if (auto cleaned = engine_force_cleanup(core); !cleaned) {
    log::error(kTarget, fmt::format("[{}] 强制清理也失败: {}", source, to_string(cleaned.error())));
  }
}

void replay_after_reload(QueltCore& core, std::string_view source) {
  log::info(kTarget, fmt::format("[{}] ✅ 引擎热重载已触发,新 dns.hosts 已加载", source));
  auto applied = core.group_state().replay_group_selections(core);
  if (!applied) {
    log::warn(kTarget,
              fmt::format("[{}] 热重载后重放选择失败: {}", source, to_string(applied.error())));
  } else if (*applied > 0) {
    log::info(kTarget, fmt::format("[{}] 热重载后已重放用户选择 applied={}", source, *applied));
  }
}

void restart_without_reload(QueltCore& core, std::string_view source) {
  if (!engine_runs(core)) {
    log::info(kTarget,
              fmt::format("[{}] 引擎未运行,仅更新快照(下次 engine_start 自动包含)", source));
    return;
  }
  log::info(kTarget, fmt::format("[{}] 引擎在跑但无热载端点,就地重启使新 dns.hosts 生效", source));
  if (auto restarted = restart_with_current_session(core); !restarted) {
    log::warn(kTarget, fmt::format("[{}] 引擎重启失败,快照已更新但内核滞后(下次 start 同步): {}",
                                   source, to_string(restarted.error())));
    return;
  }
  log::info(kTarget, fmt::format("[{}] ✅ 引擎已重启,新 dns.hosts 已加载", source));
}

}  // namespace

void apply_hosts_snapshot(std::string_view source, CoreStatics& statics) {
  CoreHandle core = current_core(statics);
  if (!core) {
    log::debug(kTarget,
               fmt::format("[{}] 未找到 QueltCore 句柄,跳过引擎热重载(快照已更新)", source));
    return;
  }
  bool tun = false;
  {
    const auto session = core->session.lock_plain();
    if (!core->session.poisoned()) tun = session->tun_enabled;
  }
  const bool running = engine_runs(*core);
  if (const std::size_t pending = pending_campus_domains(*core); running && pending > 0) {
    restart_to_probe(*core, source, pending);
  } else if (auto reloaded = engine_hot_reload(*core, tun); !reloaded) {
    log::info(kTarget,
              fmt::format("[{}] 引擎热重载失败,快照已更新但内核滞后(下次 restart 同步): {}", source,
                          to_string(reloaded.error())));
  } else if (*reloaded) {
    replay_after_reload(*core, source);
  } else {
    restart_without_reload(*core, source);
  }
  release_core(core);
}

}  // namespace quelt
