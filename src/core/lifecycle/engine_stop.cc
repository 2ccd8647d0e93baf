/*
 * Stops the engine and undoes what a running engine left in the rest of the core. engine_stop is
 * the shared path: the manager's stop under its read lock, then the standby record, the telemetry
 * tag, the HTTP bridge, the campus probe cache and the pre-proxy. engine_stop_entry wraps it for
 * the front end with a stop-epoch bump and a fault-notice clear. engine_force_cleanup first
 * SIGKILLs engines left running from the data directory's engine folders, then calls engine_stop
 * only when the status is not Idle or Error.
 */
#include "core/lifecycle/engine_stop.h"

#include <fmt/format.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <string>

#include "core/data_root.h"
#include "core/lifecycle/engine_data_dir.h"
#include "core/lifecycle/engine_status.h"
#include "core/lifecycle/engine_telemetry_tags.h"
#include "core/quelt_core.h"
#include "engine/campus_probe.h"
#include "engine/folder_engines.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/runtime.h"

namespace quelt {
namespace {

constexpr std::string_view kTarget = "proxy_ffi::quelt_core::engine";


// The standby engine, if it was the one running, is gone: a pending idle
// stop sees the new generation and gives up.
void void_standby_record(QueltCore& core) {
  // All three fields change under one lock hold, so no reader sees an inactive record with the old
  // generation.
  auto standby = core.statics().standby_state.lock_plain();
  standby->active = false;
  standby->last_use.reset();
  ++standby->generation;
}

void stop_http_bridge(QueltCore& core) {
  auto bridge = lock_recover(core.http_bridge, "http_bridge");
  // An empty bridge slot means no bridge was started, so there is nothing to stop or log.
  if (!*bridge) return;
  (*bridge)->stop();
  log::info(kTarget, "[QueltCore] HTTP 桥接已停止");
  // The slot is emptied after stop, leaving it free for the next start's bridge.
  bridge->reset();
}

// SIGKILL for every engine launched for one of the data directory's engine
// folders; a program run from an engine file for a folder of its own is
// left alone. A folder that does not exist has none.
void kill_leftover_engines(QueltCore& core) {
  const std::filesystem::path root = resolve_data_root(core.data_dir());
  for (const engine::EngineType type :
       {engine::EngineType::Mihomo, engine::EngineType::SingBox, engine::EngineType::Xray}) {
    const std::filesystem::path folder = root / engine_dir_name(type);
    // Symlinks are followed, so a link to a directory counts as an engine folder.
    const auto status = fs::path_status(folder, fs::FollowSymlinks::Yes);
    // A missing path, a failed status read or a non-directory is skipped and never signalled.
    if (!status || status->type != fs::DirEntry::Type::Directory) continue;
    log::info(kTarget, "清理残留引擎进程",
              {{"method", "engine_force_cleanup"}, {"path", folder.string()}});
    engine::signal_folder_engines(folder, SIGKILL);
  }
}

}  // namespace

std::expected<void, CoreError> engine_stop(QueltCore& core) {
  const auto started = std::chrono::steady_clock::now();
  log::info(kTarget, "[FFI] engine_stop 入口");
  const EngineReadAccess engine = core.read_engine();
  // Only the manager's read lock is taken here; the stop itself runs under it.
  if (auto stopped = engine->stop(); !stopped) {
    CoreError error = core_error_from_engine(stopped.error());
    log::error(kTarget, fmt::format("[FFI] engine_stop 失败 耗时={}ms err={}", runtime::elapsed_ms(started),
                                    to_string(error)));
    // The probe cache is emptied even on failure, while the other clean-up below is skipped.
    engine::clear_campus_probe_cache();
    return std::unexpected(std::move(error));
  }
  log::info(kTarget, fmt::format("[FFI] engine_stop 完成 耗时={}ms", runtime::elapsed_ms(started)));
  void_standby_record(core);
  mark_engine_stopped(core.telemetry());
  stop_http_bridge(core);
  engine::clear_campus_probe_cache();
  // Only an integrated pre-proxy is switched back; a standalone one is left alone.
  if (core.pre_proxy().integrated()) core.pre_proxy().switch_to_standalone(core);
  return {};
}

std::expected<void, CoreError> engine_stop_entry(QueltCore& core) {
  {
    // The inner scope releases node_switch_lock before engine_stop runs and before
    // clear_node_fault_notice takes it again.
    std::lock_guard lock(core.statics().node_switch_lock);
    core.stop_epoch.fetch_add(1);
  }
  auto stopped = engine_stop(core);
  if (stopped) clear_node_fault_notice(core, "engine_stop");
  return stopped;
}

void clear_node_fault_notice(QueltCore& core, std::string_view reason) {
  std::lock_guard lock(core.statics().node_switch_lock);
  core.health().delete_fault_notice(core, reason);
}

std::expected<void, CoreError> engine_force_cleanup(QueltCore& core) {
  engine::clear_campus_probe_cache();
  kill_leftover_engines(core);
  // engine_status takes and drops its own read lock before engine_stop takes one. Starting,
  // Running, Stopping and Standby all lead to a stop.
  switch (engine_status(core).kind) {
    case EngineStatus::Kind::Idle:
    case EngineStatus::Kind::Error:
      return {};
    default:
      return engine_stop(core);
  }
}

}  // namespace quelt
