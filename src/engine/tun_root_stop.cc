/*
 * Ends a TUN engine that runs as root. It writes the stop file the helper's watchdog looks for,
 * then sends SIGTERM to the recorded launch, but only while that launch still is the engine. The
 * signal goes directly when this process is root, otherwise through "sudo -n kill". It then polls
 * until the recorded engine is gone or the limit passes. stop_recorded_root_engine applies this to
 * the record kept in a data directory and drops the record only once the engine was seen gone.
 */
#include "engine/tun_root_stop.h"

#include <fmt/format.h>

#include <csignal>
#include <string>
#include <vector>

#include "engine/folder_engines.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/runtime.h"

namespace quelt::engine {
namespace {

constexpr std::string_view kTarget = "proxy_engine::adapter_common";

void send_term(const EngineContext& context, const TunRootStop& stop) {
  // Checked before any signal so that a PID now owned by another process is never hit; the wait
  // loop then finds it gone on its first look.
  if (!launched_engine_runs(stop.launch, stop.engine_dir)) {
    log::warn(kTarget, fmt::format("[{}] PID {} 已不是引擎进程,跳过 sudo kill", stop.engine,
                                   stop.launch.pid));
    return;
  }
  // As root the signal goes out directly, with the recorded start ticks and engine folder passed
  // along with the PID.
  if (context.tun.effective_uid() == 0) {
    (void)signal_launch_process({.pid = stop.launch.pid,
                                 .start_ticks = stop.launch.start_ticks,
                                 .engine_dir = stop.engine_dir.c_str()},
                                SIGTERM);
    return;
  }
  // "-n" makes sudo fail rather than prompt, and stdin is null so nothing waits on input; the
  // result is ignored because the wait loop judges the outcome.
  const std::vector<std::string> args = {"-n", context.tools.kill.native(), "-TERM",
                                         std::to_string(stop.launch.pid)};
  (void)context.tools.run(context.tools.sudo, args,
                          process::SpawnOptions{.stdin_mode = process::Stdio::null()});
}

}  // namespace

void write_tun_stop_file(std::string_view engine, const std::filesystem::path& stop_file) {
  // A failed write is only logged, and the SIGTERM that follows is still sent.
  auto written = fs::write_file_atomic(stop_file, "stop");
  if (!written) {
    log::error(kTarget, fmt::format("[{}] 写 stop 文件失败", engine),
               {{"path", stop_file.string()}, {"err", written.error().message()}});
  }
}

std::filesystem::path tun_stop_file(const std::filesystem::path& data_dir) {
  return data_dir / "mihomo.stop";
}

bool stop_tun_root_process(const EngineContext& context, const TunRootStop& stop) {
  // The stop file comes before the signal, so the watchdog can still end the engine when the sudo
  // kill does nothing.
  write_tun_stop_file(stop.engine, stop.stop_file);
  send_term(context, stop);

  const auto started = context.clocks.monotonic_now();
  // The gone check runs before the limit check: with a 3000 ms limit and a 500 ms poll, looks fall
  // near 0, 500, … 3000 ms, and an engine found gone at the 3000 ms look still returns true.
  for (;;) {
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
        context.clocks.monotonic_now() - started);
    if (!launched_engine_runs(stop.launch, stop.engine_dir)) {
      log::info(kTarget,
                fmt::format("[{}] TUN root 进程已退出 (等待 {}ms)", stop.engine, waited.count()),
                {{"pid", static_cast<long long>(stop.launch.pid)}});
      return true;
    }
    if (waited >= stop.limit) {
      log::error(
          kTarget,
          fmt::format(
              "[{}] TUN root 进程 {}ms 内未退出,可能残留;下次 TUN 启动 helper 会以 root 清理",
              stop.engine, stop.limit.count()),
          {{"pid", static_cast<long long>(stop.launch.pid)}});
      return false;
    }
    runtime::sleep_for(context.timings.root_stop_poll);
  }
}

bool stop_recorded_root_engine(const EngineContext& context,
                               const std::filesystem::path& data_dir) {
  const std::optional<RootEngineLaunch> launch =
      live_root_launch(data_dir, this_run_record_owners());
  // No live record means nothing to stop, which counts as success.
  if (!launch) return true;
  const bool gone =
      stop_tun_root_process(context, TunRootStop{.engine = "mihomo",
                                                 .stop_file = tun_stop_file(data_dir),
                                                 .launch = *launch,
                                                 .engine_dir = data_dir,
                                                 .limit = context.timings.root_stop_limit});
  // The record is kept when the engine outlived the wait, so a later call can try again.
  if (gone) remove_root_launch_record(data_dir, *launch);
  return gone;
}

}  // namespace quelt::engine
