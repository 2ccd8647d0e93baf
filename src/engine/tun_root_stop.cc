#include "engine/tun_root_stop.h"

#include <fmt/format.h>

#include <csignal>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/log.h"
#include "platform/runtime.h"

namespace quelt::engine {
namespace {

constexpr std::string_view kTarget = "proxy_engine::adapter_common";
constexpr std::size_t kCmdlineMaxBytes = 64 * 1024;

// Whether `pid` may be killed as root: its command line, when readable,
// must start with the engine binary as its first word.
bool runs_engine_binary(std::int64_t pid, const std::filesystem::path& binary) {
  auto cmdline = fs::read_file(fmt::format("/proc/{}/cmdline", pid), kCmdlineMaxBytes,
                               fs::FollowSymlinks::Yes);
  if (!cmdline) return true;
  if (binary.empty()) return false;
  const std::string expected = binary.native() + '\0';
  return cmdline->starts_with(expected) || *cmdline == binary.native();
}

void sudo_kill_term(const EngineContext& context, const TunRootStop& stop) {
  if (!runs_engine_binary(stop.pid, stop.binary)) {
    log::warn(kTarget,
              fmt::format("[{}] PID {} 已不是引擎进程,跳过 sudo kill", stop.engine, stop.pid));
    return;
  }
  const std::vector<std::string> args = {"-n", context.tools.kill.native(), "-TERM",
                                         std::to_string(stop.pid)};
  (void)context.tools.run(context.tools.sudo, args,
                          process::SpawnOptions{.stdin_mode = process::Stdio::null()});
}

// An engine that ended but was not reaped yet (its parent, the helper's
// shell, is gone) still answers signal 0; it is gone all the same.
bool is_zombie(std::int64_t pid) {
  auto stat = fs::read_file(fmt::format("/proc/{}/stat", pid), kCmdlineMaxBytes);
  if (!stat) return false;
  // "pid (comm) S ...": the state follows the last ')', as comm may hold any.
  const std::size_t close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z';
}

}  // namespace

bool root_pid_alive(std::int64_t pid) {
  auto signalled = process::signal_pid(pid, 0);
  if (!signalled) return signalled.error().kind == process::Error::Kind::PermissionDenied;
  return !is_zombie(pid);
}

void write_tun_stop_file(std::string_view engine, const std::filesystem::path& stop_file) {
  auto written = fs::write_file_atomic(stop_file, "stop");
  if (!written) {
    log::error(kTarget, fmt::format("[{}] 写 stop 文件失败", engine),
               {{"path", stop_file.string()}, {"err", written.error().message()}});
  }
}

std::filesystem::path stop_file_for_pid_file(const std::filesystem::path& pid_file) {
  std::string name = pid_file.filename().string();
  if (name.ends_with(".pid")) name.resize(name.size() - 4);
  return pid_file.parent_path() / (name + ".stop");
}

bool stop_tun_root_process(const EngineContext& context, const TunRootStop& stop) {
  write_tun_stop_file(stop.engine, stop.stop_file);
  const bool signalable = stop.pid >= 2 && stop.pid <= INT32_MAX;
  if (signalable) sudo_kill_term(context, stop);

  const auto started = context.clocks.monotonic_now();
  for (;;) {
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
        context.clocks.monotonic_now() - started);
    if (!root_pid_alive(stop.pid)) {
      log::info(kTarget,
                fmt::format("[{}] TUN root 进程已退出 (等待 {}ms)", stop.engine, waited.count()),
                {{"pid", static_cast<long long>(stop.pid)}});
      return true;
    }
    if (waited >= stop.limit) {
      log::error(
          kTarget,
          fmt::format(
              "[{}] TUN root 进程 {}ms 内未退出,可能残留;下次 TUN 启动 helper 会以 root 清理",
              stop.engine, stop.limit.count()),
          {{"pid", static_cast<long long>(stop.pid)}});
      return false;
    }
    runtime::sleep_for(context.timings.root_stop_poll);
  }
}

}  // namespace quelt::engine
