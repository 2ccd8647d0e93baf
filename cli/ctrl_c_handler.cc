#include "cli/ctrl_c_handler.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "cli/cli_config.h"
#include "cli/engine/engine_process.h"
#include "cli/exit_handling.h"
#include "cli/terminal/console_output.h"
#include "platform/fs.h"
#include "platform/log.h"

namespace quelt::cli {
namespace {

constexpr std::string_view kTarget = "quelt_cli";
constexpr std::uint32_t kForcedExitTelemetryBudgetMs = 300;

// Process-wide by nature: a signal handler can reach nothing else.
sem_t interrupts;
std::atomic<bool> registered{false};
std::atomic<bool> cleanup_started{false};

void on_sigint(int) {
  const int saved = errno;
  // Before the ending's thread wakes: the main flow must not draw past it.
  mark_interrupted();
  ::sem_post(&interrupts);
  errno = saved;
}

// Unbuffered, so the lines are out before the process ends.
void write_stderr(std::string_view text) {
  static_cast<void>(fs::write_all(STDERR_FILENO, text, "stderr"));
}

// At most one message, without content, from the cleanup worker to the
// watchdog.
struct CompletionChannel {
  std::mutex mu;
  std::condition_variable done;
  bool sent = false;           // guarded by mu
  bool receiver_gone = false;  // guarded by mu
};

void cleanup_worker(std::shared_ptr<CompletionChannel> channel, std::filesystem::path data_dir,
                    std::shared_ptr<CoreEngineStop> core, EngineStopOptions stop) {
  stop_cli_standby_at_exit(*core, data_dir, stop);
  {
    std::lock_guard lock(channel->mu);
    if (channel->receiver_gone) {
      log::debug(kTarget, "[退出] 清理完成但看门狗已先行退出");
    } else {
      channel->sent = true;
      channel->done.notify_all();
    }
  }
  core.reset();
}

// The engines left: the data directory's engines when the look through all
// processes answers within `limit`, else those the program knows by PID
// (known_engine_pids). A look past the limit is left to end with the
// process.
std::vector<std::uint32_t> engines_left(const std::filesystem::path& data_dir,
                                        const engine::EngineSpawns& spawned,
                                        const EngineStopOptions& stop,
                                        std::chrono::milliseconds limit) {
  auto look = std::make_shared<std::promise<std::vector<std::uint32_t>>>();
  std::future<std::vector<std::uint32_t>> found = look->get_future();
  std::thread([look, data_dir, stop] {
    look->set_value(leftover_engine_pids(data_dir, stop));
  }).detach();
  if (found.wait_for(limit) == std::future_status::ready) return found.get();
  return known_engine_pids(spawned, data_dir, stop);
}

void report_leftovers(const std::filesystem::path& data_dir, const engine::EngineSpawns& spawned,
                      const EngineStopOptions& stop, std::chrono::milliseconds look_limit) {
  const auto config = CliConfig::load(data_dir);
  const auto ids = engines_left(data_dir, spawned, stop, look_limit);
  std::string report = "\n  ⚠️  清理超时，后台引擎仍在运行：\n";
  if (ids.empty()) {
    report += fmt::format("     进程: {}（pid 未能确认）\n", kEngineName);
  } else {
    report += fmt::format("     进程: {} (pid {})\n", kEngineName, fmt::join(ids, ", "));
  }
  report += fmt::format("     端口: 代理 {} / API {}\n", config.port, config.api_port);
  // Only a PID may be named: a pattern would reach other accounts' engines.
  if (!ids.empty()) report += fmt::format("     手动清理: {}\n", manual_kill_command(ids));
  write_stderr(report);
}

void cleanup_watchdog(std::shared_ptr<CompletionChannel> channel, std::filesystem::path data_dir,
                      std::shared_ptr<CoreEngineStop> core, std::chrono::milliseconds limit,
                      std::chrono::milliseconds report_look_limit, EngineStopOptions stop) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  {
    std::unique_lock lock(channel->mu);
    if (channel->done.wait_until(lock, deadline, [&] { return channel->sent; })) {
      lock.unlock();
      print_out("  已退出\n");
      exit_with_code(kInterruptedExitCode);
    }
    channel->receiver_gone = true;
  }
  // The clean-up may still wait for the spawn gate (a connect saving its
  // connection): the report takes what was spawned without waiting.
  report_leftovers(data_dir, core->engine_spawns_so_far(), stop, report_look_limit);
  exit_with_code(kInterruptedExitCode);
}

void on_ctrl_c(const CtrlCSettings& settings) {
  if (cleanup_started.exchange(true)) {
    write_stderr(kForcedExitLine);
    const auto ids = engines_left(settings.data_dir, settings.core->engine_spawns_so_far(),
                                  settings.stop, settings.forced_exit_look_limit);
    if (!ids.empty()) write_stderr(fmt::format("     手动清理: {}\n", manual_kill_command(ids)));
    flush_and_exit(kInterruptedExitCode, kForcedExitTelemetryBudgetMs);
  }
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(settings.cleanup_limit).count();
  print_out(
      fmt::format("\n  正在清理后台引擎（最多 {} 秒，再按一次 Ctrl+C 立即退出）...\n", seconds));
  std::fflush(stdout);
  // Nothing here waits: the clean-up shuts the spawn gate, which waits for
  // a connect recording its connection (a save to a slow disk), and the
  // watchdog's limit and a second Ctrl+C must hold meanwhile.
  auto channel = std::make_shared<CompletionChannel>();
  std::thread(cleanup_watchdog, channel, settings.data_dir, settings.core, settings.cleanup_limit,
              settings.report_look_limit, settings.stop)
      .detach();
  std::thread(cleanup_worker, channel, settings.data_dir, settings.core, settings.stop).detach();
}

}  // namespace

std::expected<void, std::string> register_ctrl_c_handler(CtrlCSettings settings) {
  if (!settings.core) return std::unexpected(std::string("no core handle"));
  if (registered.exchange(true)) return std::unexpected(std::string("already registered"));
  if (::sem_init(&interrupts, 0, 0) != 0) {
    registered = false;
    return std::unexpected(fmt::format("sem_init: {}", std::strerror(errno)));
  }
  struct sigaction action {};
  action.sa_handler = on_sigint;
  action.sa_flags = SA_RESTART;
  ::sigemptyset(&action.sa_mask);
  if (::sigaction(SIGINT, &action, nullptr) != 0) {
    registered = false;
    return std::unexpected(fmt::format("sigaction: {}", std::strerror(errno)));
  }
  std::thread([settings = std::move(settings)] {
    ::pthread_setname_np(::pthread_self(), "ctrl-c");
    while (true) {
      if (::sem_wait(&interrupts) != 0) continue;  // EINTR: wait again
      on_ctrl_c(settings);
    }
  }).detach();
  return {};
}

CtrlCTakenElsewhere::CtrlCTakenElsewhere() {
  sigset_t sigint;
  ::sigemptyset(&sigint);
  ::sigaddset(&sigint, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &sigint, &previous_);
}

CtrlCTakenElsewhere::~CtrlCTakenElsewhere() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

}  // namespace quelt::cli
