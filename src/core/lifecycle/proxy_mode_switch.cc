/*
 * Switches the session's routing mode. The new mode byte is written to the session first, then
 * applied either by restarting an Xray engine or through the running engine's control API. Any
 * failure after that write puts the previous byte back, and only a success stores the UI
 * preferences. The control API path also tags telemetry and prunes group selections.
 * current_proxy_mode and proxy_mode_name read the same session byte.
 */
#include "core/lifecycle/proxy_mode_switch.h"

#include <fmt/format.h>

#include <utility>

#include "core/lifecycle/engine_restart.h"
#include "core/lifecycle/our_engine_port.h"
#include "core/quelt_core.h"
#include "core/ui_prefs.h"
#include "log/telemetry.h"
#include "platform/log.h"

namespace quelt {
namespace {

constexpr std::string_view kTarget = "proxy_ffi::quelt_core::engine";

using engine::EngineType;

// Puts back the byte that engine_set_mode replaced; every failure after the session write goes
// through here.
void restore_proxy_mode(QueltCore& core, std::uint8_t previous) {
  lock_recover(core.session, "session")->proxy_mode = previous;
}

void log_rollback(std::string_view message, std::string_view attempted, std::uint8_t previous,
                  const CoreError& error) {
  log::warn(kTarget, message,
            {{"attempted", attempted},
             {"rolled_back_to", proxy_mode_name(previous)},
             {"err", to_string(error)}});
}

// Does nothing when no telemetry is set; otherwise it tags engine.mode and adds an info breadcrumb
// such as "mode -> global".
void report_mode_to_telemetry(TelemetryGuard& telemetry, std::string_view mode) {
  if (!telemetry.is_set()) return;
  telemetry.set_tag("engine.mode", mode);
  sentry::Breadcrumb crumb;
  crumb.type = "default";
  crumb.category = "engine";
  crumb.level = sentry::Level::Info;
  crumb.message = fmt::format("mode -> {}", mode);
  telemetry.add_breadcrumb(std::move(crumb));
}

// Xray path: the mode is already in the session, and the engine is restarted with the session's
// nodes while read access to the manager is held.
std::expected<std::string, CoreError> switch_by_restart(QueltCore& core, std::string_view mode,
                                                        std::uint8_t previous) {
  const EngineReadAccess manager = core.read_engine();
  auto restarted = restart_engine_with_session_nodes(core, *manager, std::nullopt);
  if (!restarted) {
    restore_proxy_mode(core, previous);
    // Only an EngineChange-stage failure gets the rollback warning here; the byte was already
    // restored for every stage.
    if (restarted.error().stage == RestartStage::EngineChange) {
      log_rollback("[QueltCore] Xray engine_set_mode 重启失败,已回滚 session.proxy_mode", mode,
                   previous, restarted.error().error);
    }
    return std::unexpected(std::move(restarted.error().error));
  }
  save_ui_prefs(core.data_dir(), core.session);
  return std::string(mode);
}

}  // namespace

std::string_view proxy_mode_name(std::uint8_t mode) {
  // Bytes above 2 are mapped to 0 before conversion, so for example 7 gives the name of mode 0.
  return config::proxy_mode_text(static_cast<config::ProxyMode>(mode <= 2 ? mode : 0));
}

std::expected<std::string, CoreError> engine_set_mode(QueltCore& core, std::string_view mode_text) {
  // The parsed mode is turned back into text, so the name that is logged and returned is the
  // canonical one rather than mode_text as given.
  const auto wanted = static_cast<std::uint8_t>(config::proxy_mode_from_text(mode_text));
  const std::string_view mode = proxy_mode_name(wanted);
  std::uint8_t previous = 0;
  {
    // The poison check runs under the lock and before the write, so a poisoned session leaves the
    // mode untouched; exchange keeps the old byte for rollback.
    auto session = core.session.lock_plain();
    if (core.session.poisoned()) {
      return std::unexpected(CoreError::from_code("internal_lock_poisoned"));
    }
    previous = std::exchange(session->proxy_mode, wanted);
  }
  // The read access here is a temporary released at the end of this statement, so no engine lock
  // is held while our_engine_api_port runs below.
  const EngineType type = core.read_engine()->engine_type();
  log::info(kTarget, fmt::format("[QueltCore] engine_set_mode: {} -> {}, 引擎={}", mode_text, mode,
                                 type.display_name()));
  if (type == EngineType::Xray) return switch_by_restart(core, mode, previous);

  // The manager's request goes to our engine's judged port, or nowhere.
  (void)our_engine_api_port(core);
  // Any error from the port lookup is ignored, and set_mode still runs.
  const EngineReadAccess manager = core.read_engine();
  if (auto switched = manager->set_mode(mode); !switched) {
    log::error(kTarget, "❌ 切换 mode 失败",
               {{"method", "engine_set_mode"},
                {"mode", mode},
                {"error", engine::to_string(switched.error())}});
    // The engine error is wrapped once, so the same CoreError is both logged in the rollback line
    // and returned.
    CoreError error = core_internal_error("engine_switch_mode_failed", switched.error());
    restore_proxy_mode(core, previous);
    log_rollback("[QueltCore] engine_set_mode 失败,已回滚 session.proxy_mode", mode, previous,
                 error);
    return std::unexpected(std::move(error));
  }
  log::info(kTarget, "✓ 模式切换成功", {{"method", "engine_set_mode"}, {"mode", mode}});
  report_mode_to_telemetry(core.telemetry(), mode);
  // Pruning selections is best-effort: a failure is logged as non-fatal and the mode still counts
  // as switched.
  if (auto cleaned = core.group_state().cleanup_group_selections(core); !cleaned) {
    log::warn(kTarget, fmt::format("[QueltCore] engine_set_mode 后 cleanup_stale 失败 (非致命): {}",
                                   to_string(cleaned.error())));
  }
  // As on the restart path, the preferences are saved only after the engine accepted the mode.
  save_ui_prefs(core.data_dir(), core.session);
  return std::string(mode);
}

std::string current_proxy_mode(QueltCore& core) {
  return std::string(proxy_mode_name(lock_recover(core.session, "session")->proxy_mode));
}

}  // namespace quelt
