/*
 * Starts the root TUN engine for a process that is not root, then follows it until it is usable or
 * stopped again. launch_tun_through_helper builds a HelperLaunch, and its run() writes and checks
 * the helper script, runs it under sudo with the configuration on stdin, and takes the private
 * directory from the helper's last output line. It then reads the root PID, checks that the engine
 * survives, waits for the control API, scans the log for a bind failure and verifies TUN
 * readiness. Failures up to the survival check write the stop file; later ones go through
 * stop_and_fail.
 */
#include "engine/tun_helper_launch.h"

#include <fmt/format.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/clash_api_ready.h"
#include "engine/detach_log.h"
#include "engine/engine_spawn_gate.h"
#include "engine/engine_tools.h"
#include "engine/generated_config.h"
#include "engine/log_forms.h"
#include "engine/root_engine_record.h"
#include "engine/tun_helper_log.h"
#include "engine/tun_helper_script.h"
#include "engine/tun_log_tail.h"
#include "engine/tun_monitor.h"
#include "engine/tun_readiness.h"
#include "engine/tun_root_stop.h"
#include "platform/ascii_text.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/runtime.h"
#include "platform/unicode.h"

namespace quelt::engine {
namespace {

constexpr std::string_view kTarget = "proxy_engine::mihomo";
constexpr std::string_view kEngine = "mihomo";

using Clock = std::chrono::steady_clock;

std::unexpected<EngineError> start_failed(std::string text) {
  return std::unexpected(EngineError::start_failed(std::move(text)));
}

// What sudo printed, each stream kept to kToolOutputMaxBytes.
struct SudoOutput {
  std::string out;
  std::string err;
};

// Reads both of the child's output streams to their end, or until
// `deadline`. False when the deadline came first.
bool read_until(process::Child& child, Clock::time_point deadline, SudoOutput& output) {
  // A stream's slot is emptied once a read on it fails or hits end of file. When both slots are
  // empty the function returns true, so a child that closes its streams ends the read even before
  // it exits.
  std::optional<process::PipeReader> streams[] = {child.take_stdout(), child.take_stderr()};
  std::string* sinks[] = {&output.out, &output.err};
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<int> which;
    for (int i = 0; i < 2; ++i) {
      if (streams[i]) {
        fds.push_back(pollfd{.fd = streams[i]->fd(), .events = POLLIN, .revents = 0});
        which.push_back(i);
      }
    }
    if (fds.empty()) return true;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The time left is recomputed on every round, so a child that keeps writing cannot stretch the
    // wait past the deadline; at zero or below the caller gets false and kills sudo.
    if (left.count() <= 0) return false;
    const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
    // An interrupted poll just loops again; any other poll error returns false, the same result as
    // a missed deadline.
    if (ready < 0 && errno != EINTR) return false;
    for (std::size_t k = 0; k < fds.size(); ++k) {
      if (fds[k].revents == 0) continue;
      const int i = which[k];
      std::string chunk;
      auto got = streams[i]->read_some(chunk);
      // A failed read is treated like end of file for that stream only; the other stream keeps
      // being read.
      if (!got || *got == 0) {
        streams[i].reset();
        continue;
      }
      std::string& sink = *sinks[i];
      // Output past kToolOutputMaxBytes is still read and then dropped, so the child never blocks
      // on a full pipe; e.g. with 8 bytes of room left and a 20-byte chunk, only the first 8 bytes
      // are kept.
      if (sink.size() < kToolOutputMaxBytes) {
        sink.append(chunk, 0, std::min(chunk.size(), kToolOutputMaxBytes - sink.size()));
      }
    }
  }
}

// Runs the helper under `sudo -n`, feeding it the configuration. What it
// printed when sudo (and so the script) ended successfully; else the
// failure text.
std::expected<std::string, std::string> run_helper_under_sudo(const EngineContext& context,
                                                              const EngineStartParams& params,
                                                              const std::filesystem::path& script) {
  // An empty sudo path fails at once, without spawning anything.
  if (context.tools.sudo.empty()) {
    return std::unexpected("sudo 启动失败: sudo not found in system directories");
  }
  // The deadline is fixed before the spawn, so time spent writing stdin also counts against
  // helper_sudo_limit, and reading output and waiting for exit share whatever is left.
  const Clock::time_point deadline = Clock::now() + context.timings.helper_sudo_limit;
  // The script gets these as $1 to $4: the engine program, "-" (passed on to the engine as its -f
  // argument while its stdin is the configuration pipe), the data directory, and the stop file
  // that its watchdog watches.
  const std::vector<std::string> argv = {context.tools.sudo.native(),
                                         "-n",
                                         script.native(),
                                         params.binary.native(),
                                         "-",
                                         params.data_dir.native(),
                                         tun_stop_file(params.data_dir).native()};
  // Through the spawn gate: once the program is ending no root engine is
  // started, and its exit clean-up learns that one may run.
  auto child = context.spawn_gate->spawn_root_helper(
      argv, process::SpawnOptions{.stdin_mode = process::Stdio::pipe(),
                                  .stdout_mode = process::Stdio::pipe(),
                                  .stderr_mode = process::Stdio::pipe()});
  if (!child) return std::unexpected(fmt::format("sudo 启动失败: {}", child.error().message()));

  auto written = child->write_stdin(params.config_content, context.timings.stdin_write_limit);
  if (!written) {
    process::Error error = std::move(written.error());
    // A broken pipe means sudo or the script exited without reading the configuration. That only
    // earns a warning, and the exit status read later decides the outcome.
    if (error.kind == process::Error::Kind::BrokenPipe) {
      log::warn("proxy_engine::adapter_common",
                "[adapter] sudo helper 未读 stdin 就退出(EPIPE),以退出码为准");
    } else {
      // For a write timeout the code is cleared and the detail replaced, so the message says the
      // engine never read its configuration.
      if (error.kind == process::Error::Kind::TimedOut) {
        error.code = 0;
        error.detail = "写入引擎 stdin 超时(10s),引擎未读取配置";
      }
      return std::unexpected(fmt::format("sudo 启动失败: {}", error.message()));
    }
  }

  SudoOutput output;
  const bool finished = read_until(*child, deadline, output);
  std::optional<process::ExitStatus> status;
  // The exit is waited for only when both streams closed in time, using what is left of the
  // deadline, clamped so it is never negative.
  if (finished) {
    const auto left =
        std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()),
                 std::chrono::milliseconds(0));
    auto waited = child->wait_for(left);
    if (!waited) return std::unexpected(fmt::format("sudo 启动失败: {}", waited.error().message()));
    status = *waited;
  }
  // Without a status, sudo is killed with SIGKILL and reaped before the time-limit failure is
  // returned.
  if (!status) {
    (void)child->kill(SIGKILL);
    (void)child->wait();
    return std::unexpected(fmt::format("sudo 启动失败: sudo 未在 {} 内结束",
                                       duration_text(context.timings.helper_sudo_limit)));
  }
  // On success only stdout is returned, because its last line names the helper's private
  // directory. A failure reports sudo -n's exit code and its trimmed stderr.
  if (status->success()) return std::move(output.out);
  return std::unexpected(fmt::format("TUN 模式需要 root 权限。sudo -n exit_code={} stderr={}",
                                     optional_debug(status->code()),
                                     unicode::trim(unicode::from_utf8_lossy(output.err))));
}

// Checks the root engine every root_survival_poll until root_survival_span
// has passed; the failure text when it is gone (or was gone before its
// launch could be observed), or kSpawnGateShutText once the program is
// ending.
std::expected<void, std::string> check_survival(const EngineContext& context, std::uint32_t pid,
                                                const std::optional<RootEngineLaunch>& launch,
                                                const std::filesystem::path& engine_dir) {
  // The first check comes only after one full poll, and the loop repeats while another poll still
  // fits in the span; e.g. with a 200 ms poll and a 1000 ms span, the engine is checked at 200,
  // 400, 600, 800 and 1000 ms.
  const auto poll = context.timings.root_survival_poll;
  std::chrono::milliseconds waited{0};
  do {
    // A false return from sleep_for is taken to mean the program is ending, and the wait stops
    // with kSpawnGateShutText.
    if (!runtime::sleep_for(poll, context.spawn_gate->ending())) {
      return std::unexpected(std::string(kSpawnGateShutText));
    }
    waited += poll;
    // A launch that could not be observed counts as an engine already gone.
    if (!launch || !launched_engine_runs(*launch, engine_dir)) {
      return std::unexpected(
          fmt::format("[mihomo] TUN 进程 {} 在 ready 等待期间退出（{}ms）", pid, waited.count()));
    }
  } while (waited + poll <= context.timings.root_survival_span);
  return {};
}

// Holds one helper start. run() performs the steps in order, and the private helpers share its
// fields, so the failure paths can reach the PID, launch and files found so far. It borrows the
// context, state, shared state and parameters from the caller, so it must not outlive the call.
class HelperLaunch {
 public:
  HelperLaunch(const EngineContext& context, const SharedEngineRef& state, EngineShared& shared,
               const EngineStartParams& params)
      : context_(context),
        state_(state),
        shared_(shared),
        params_(params),
        stop_file_(tun_stop_file(params.data_dir)) {}

  std::expected<void, EngineError> run() {
    log::info(kTarget, "[mihomo] TUN 模式: 需要 root 权限，使用 helper 脚本提权启动");
    (void)fs::remove_file(stop_file_);

    // The engine program is checked against the real UID before root is asked to run it. Unlike
    // the other early failures, this one also puts the state into failed.
    if (auto sound = check_engine_program(params_.binary, process::real_uid()); !sound) {
      log::error(kTarget, fmt::format("[mihomo] ❌ {}", sound.error()));
      shared_.state = EngineState::failed(AdapterError::tun_start_failed(sound.error()));
      return start_failed(std::move(sound.error()));
    }
    // The script is rewritten on every start and then checked against the effective UID: its
    // directory must be private, and the file must be mode 0700 with exactly the expected
    // contents.
    const auto script = write_tun_helper_script(params_.data_dir);
    if (auto failed = helper_write_error(script); !failed) return failed;
    if (auto checked = check_tun_helper_script(*script, process::effective_uid()); !checked) {
      return start_failed(fmt::format("写入 helper 失败: {}", checked.error()));
    }

    log::info(kTarget, fmt::format("[{}] TUN 模式 (Linux): 尝试 sudo -n 直接启动...", kEngine));
    auto ran = run_helper_under_sudo(context_, params_, *script);
    if (!ran) {
      // From here on each failure writes the stop file, so any engine the helper did start is
      // ended by its watchdog.
      write_tun_stop_file(kEngine, stop_file_);
      return start_failed(std::move(ran.error()));
    }
    auto files = helper_files_from_output(*ran, process::effective_uid());
    if (!files) {
      write_tun_stop_file(kEngine, stop_file_);
      return start_failed(fmt::format("helper 未交回私有目录: {}", files.error()));
    }
    files_ = std::move(*files);

    // Cut short when the program is ending: the survival check then gives up.
    runtime::sleep_for(context_.timings.helper_after_sudo_pause, context_.spawn_gate->ending());
    auto pid = read_root_pid_file(files_.pid);
    if (!pid) {
      write_tun_stop_file(kEngine, stop_file_);
      return start_failed(std::move(pid.error()));
    }
    log::info(kTarget, fmt::format("[mihomo] TUN 模式: 获取到 root PID={}", *pid));
    pid_ = *pid;
    // The launch is captured now and may be empty; check_survival treats an empty launch as an
    // engine already gone.
    launch_ = observe_root_launch(pid_);
    if (auto alive = check_survival(context_, pid_, launch_, params_.data_dir); !alive) {
      write_tun_stop_file(kEngine, stop_file_);
      return start_failed(std::move(alive.error()));
    }

    if (auto ready = wait_control_api(); !ready) return ready;

    // The log tail replaces the recent output only when it has lines, so an empty or failed read
    // keeps the earlier output.
    std::vector<std::string> lines = tun_log_lines(read_log_tail(files_.log));
    if (!lines.empty()) {
      shared_.output.output_lines.clear();
      append_output_lines(shared_, lines);
    }
    // A bind failure in the log fails the start even though the process survived, because such an
    // engine would run without carrying traffic.
    if (auto bind_line = find_bind_failure_line(lines)) {
      std::string detail = fmt::format("engine_bind_failed({})", unicode::trim(*bind_line));
      return gate_hit(AdapterError::start_failed(detail), detail);
    }
    auto checked = verify_tun_ready(
        context_,
        HelperLogSource{.log = files_.log, .root = *launch_, .engine_dir = params_.data_dir},
        kEngine, context_.timings.tun_check_budget, params_.api_port);
    // A readiness failure while the program is ending is reported as the shutdown, not as a TUN
    // fault.
    if (!checked && program_ending()) return give_up_for_exit();
    if (!checked) return gate_hit(AdapterError::tun_start_failed(checked.error()), checked.error());
    return succeed();
  }

 private:
  // The program's exit clean-up shut the spawn gate; it waits for this
  // start, which holds the engine, so the start's waits give up at once.
  bool program_ending() const { return context_.spawn_gate->is_shut(); }

  std::expected<void, EngineError> wait_control_api() {
    const std::uint16_t port = params_.api_port;
    // A zero API port skips the control API wait entirely.
    if (port == 0) return {};
    const auto budget = static_cast<std::uint64_t>(context_.timings.helper_api_budget.count());
    const auto poll = static_cast<std::uint64_t>(context_.timings.ready_poll.count());
    if (wait_clash_api_ready(context_.runtime, budget, poll, {.port = port, .engine_pid = pid_},
                             context_.spawn_gate->ending()) == ApiReadiness::Ready) {
      return {};
    }
    if (program_ending()) return give_up_for_exit();
    log::error(kTarget, "[mihomo] ❌ TUN Clash API 未就绪",
               {{"api_port", static_cast<unsigned>(port)}, {"pid", static_cast<unsigned>(pid_)}});
    return stop_and_fail(AdapterError::start_failed(fmt::format("Clash API :{} 未就绪", port)),
                         fmt::format("Clash API :{} 5s 内未就绪", port));
  }

  // Logs the failing detail together with the root PID, then stops the engine and fails the start.
  std::expected<void, EngineError> gate_hit(AdapterError failure, const std::string& detail) {
    log::error(kTarget, "[mihomo] ❌ TUN 启动闸命中",
               {{"detail", detail}, {"pid", static_cast<unsigned>(pid_)}});
    return stop_and_fail(std::move(failure), detail);
  }

  std::expected<void, EngineError> give_up_for_exit() {
    log::info(kTarget, "[mihomo] 程序正在退出，TUN 启动不再等待",
              {{"pid", static_cast<unsigned>(pid_)}});
    const std::string text(kSpawnGateShutText);
    return stop_and_fail(AdapterError::start_failed(text), text);
  }

  // Ends the root engine and fails the start: the state holds `failure`,
  // the start returns `detail`.
  std::expected<void, EngineError> stop_and_fail(AdapterError failure, std::string detail) {
    // The root engine is stopped before the state changes, and root_engine is cleared, so nothing
    // later treats the stopped engine as running.
    stop_root_engine();
    shared_.state = EngineState::failed(std::move(failure));
    shared_.root_engine.reset();
    return start_failed(std::move(detail));
  }

  void stop_root_engine() {
    (void)stop_tun_root_process(context_, TunRootStop{.engine = kEngine,
                                                      .stop_file = stop_file_,
                                                      .launch = *launch_,
                                                      .engine_dir = params_.data_dir,
                                                      .limit = context_.timings.root_stop_limit});
  }

  std::expected<void, EngineError> succeed() {
    // A failed record only logs an error: the start still succeeds, but later stops cannot
    // recognise the engine from the record.
    if (auto recorded = write_root_launch_record(params_.data_dir, *launch_); !recorded) {
      log::error(kTarget, "[mihomo] 记录 TUN root 进程失败,之后的停止将无法识别它",
                 {{"pid", static_cast<unsigned>(pid_)}, {"err", recorded.error().message()}});
    }
    shared_.root_engine = launch_;
    shared_.last_start = params_;
    shared_.tun_started = true;
    shared_.state = EngineState::running();
    // The generated configuration file can go, because the engine received its configuration
    // through stdin.
    remove_generated_config(kEngine, params_.config_path);
    // There is no child to watch: the monitor follows the recorded launch and the log.
    (void)spawn_tun_monitor(
        context_, state_,
        RootEngineWatch{.launch = *launch_, .log = files_.log, .data_dir = params_.data_dir});
    return {};
  }

  const EngineContext& context_;
  const SharedEngineRef& state_;
  EngineShared& shared_;
  const EngineStartParams& params_;
  const std::filesystem::path stop_file_;
  TunHelperFiles files_;
  std::uint32_t pid_ = 0;
  // Set once the survival check passed, so every later step has it.
  std::optional<RootEngineLaunch> launch_;
};

}  // namespace

// Only the last line of the trimmed output counts, so anything printed before it is ignored; e.g.
// "note\n/tmp/quelt-tun.ab12CD34ef\n" yields that directory, a 15-character prefix plus 10 letters
// or digits.
std::expected<TunHelperFiles, std::string> helper_files_from_output(std::string_view output,
                                                                    std::uint32_t own_uid) {
  std::string_view text = unicode::trim(output);
  text = text.substr(text.rfind('\n') == std::string_view::npos ? 0 : text.rfind('\n') + 1);
  constexpr std::string_view kPrefix = "/tmp/quelt-tun.";
  constexpr std::size_t kRandomChars = 10;
  const bool named =
      text.starts_with(kPrefix) && text.size() == kPrefix.size() + kRandomChars &&
      std::ranges::all_of(text.substr(kPrefix.size()), [](char c) { return ascii::is_alnum(c); });
  if (!named) return std::unexpected(fmt::format("末行 {}", text));
  const std::filesystem::path dir(text);
  // The status is read without following links, so a symlink at this path fails the directory
  // check.
  auto status = fs::path_status(dir, fs::FollowSymlinks::No);
  if (!status) return std::unexpected(status.error().message());
  // The directory is rejected for group or other write permission (mask 0022), or for an owner
  // other than root or own_uid.
  if (status->type != fs::DirEntry::Type::Directory ||
      (status->owner != 0 && status->owner != own_uid) || (status->permissions & 0022) != 0) {
    return std::unexpected(fmt::format("{} 不是 root 私有目录", dir.string()));
  }
  return TunHelperFiles{.dir = dir, .pid = dir / "mihomo.pid", .log = dir / "mihomo-tun.log"};
}

std::expected<void, EngineError> launch_tun_through_helper(const EngineContext& context,
                                                           const SharedEngineRef& state,
                                                           EngineShared& shared,
                                                           const EngineStartParams& params) {
  return HelperLaunch(context, state, shared, params).run();
}

}  // namespace quelt::engine
