#include "engine/engine_stop.h"

#include <fmt/format.h>

#include <csignal>
#include <filesystem>
#include <optional>
#include <utility>

#include "engine/log_forms.h"
#include "engine/tun_root_stop.h"
#include "platform/log.h"

namespace quelt::engine {

namespace {

constexpr std::string_view kTarget = "proxy_engine::mihomo";

void idle_if_stopping(EngineShared& shared) {
  if (shared.state.kind == EngineState::Kind::Stopping) shared.state = EngineState::idle();
}

void wait_then_kill(const EngineContext& context, process::Child& child) {
  auto waited = child.wait_for(context.timings.stop_grace);
  if (!waited) {
    log::warn(kTarget, fmt::format("[mihomo] wait 失败: {}", waited.error().message()));
    return;
  }
  if (*waited) {
    log::info(kTarget, fmt::format("[mihomo] ✓ 引擎已停止: {}", exit_status_text(**waited)));
    return;
  }
  log::warn(kTarget, fmt::format("[mihomo] SIGTERM {} 超时，强制 SIGKILL",
                                 duration_text(context.timings.stop_grace)));
  (void)child.kill(SIGKILL);
  (void)child.wait();
}

// A TUN engine running as root: the stop file for the helper's watchdog and
// a kill of the recorded launch; a child held at the same time is left alone.
void stop_root_engine(const EngineContext& context, EngineShared& shared,
                      const RootEngineLaunch& launch) {
  log::info(kTarget, fmt::format("[mihomo] 停止 TUN root 进程 PID={}", launch.pid));
  bool exited = false;
  if (const auto& start = shared.last_start) {
    exited = stop_tun_root_process(context, TunRootStop{.engine = "mihomo",
                                                        .stop_file = tun_stop_file(start->data_dir),
                                                        .launch = launch,
                                                        .engine_dir = start->data_dir,
                                                        .limit = context.timings.root_stop_limit});
    if (exited) remove_root_launch_record(start->data_dir, launch);
  } else {
    log::error(kTarget, "[mihomo] 无 stop 文件路径,无法通知 root 看门狗", {{"pid", launch.pid}});
  }
  idle_if_stopping(shared);
  if (exited) {
    log::info(kTarget, "[mihomo] ✓ TUN root 进程已停止");
  } else {
    log::error(kTarget, "[mihomo] TUN root 进程未在限时内退出,可能残留", {{"pid", launch.pid}});
  }
}

}  // namespace

void stop_engine_child(const EngineContext& context, const SharedEngineRef& state) {
  auto locked = state->lock();
  log::info(kTarget,
            fmt::format("[mihomo] stop() 被调用: state={}, has_process={}, has_root_pid={}",
                        debug_text(locked->state), locked->child.has_value(),
                        locked->root_engine.has_value()));
  locked->state = EngineState::stopping();
  if (std::optional<RootEngineLaunch> root = std::exchange(locked->root_engine, std::nullopt)) {
    // The lock stays held across the root engine's wait.
    stop_root_engine(context, *locked, *root);
    return;
  }
  std::optional<process::Child> child = std::exchange(locked->child, std::nullopt);
  if (!child) {
    idle_if_stopping(*locked);
    return;
  }
  // A child that has already ended is reaped here and has no PID to signal
  // any more (it may belong to another process by now).
  std::optional<std::uint32_t> pid;
  if (auto ended = child->try_wait(); ended && !*ended) pid = static_cast<std::uint32_t>(child->pid());
  log::info(kTarget, fmt::format("[mihomo] 正在停止引擎 PID={}", optional_debug(pid)));
  locked.unlock();

  if (pid) {
    log::debug(kTarget, fmt::format("[mihomo] 发送 SIGTERM 给 PID={}", *pid));
    (void)child->kill(SIGTERM);
  } else {
    log::warn(kTarget, "[mihomo] stop: child.id() 为空，跳过 SIGTERM 直接 wait");
  }
  wait_then_kill(context, *child);

  auto relocked = state->lock();
  idle_if_stopping(*relocked);
}

}  // namespace quelt::engine
