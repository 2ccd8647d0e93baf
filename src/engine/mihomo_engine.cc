#include "engine/mihomo_engine.h"

#include <fmt/format.h>

#include <array>
#include <csignal>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/detach_log.h"
#include "engine/engine_context.h"
#include "engine/engine_death.h"
#include "engine/engine_launch_record.h"
#include "engine/engine_readiness.h"
#include "engine/engine_spawn.h"
#include "engine/exit_monitor.h"
#include "engine/folder_engines.h"
#include "engine/generated_config.h"
#include "engine/root_direct_launch.h"
#include "engine/stale_engines.h"
#include "engine/tun_helper_launch.h"
#include "engine/tun_root_stop.h"
#include "geodata/geo_release.h"
#include "geodata/geosite_usage.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/process.h"

namespace quelt::engine {

namespace {

constexpr std::string_view kTarget = "proxy_engine::mihomo";
constexpr std::string_view kEngine = "mihomo";
constexpr int kLaunchAttempts = 5;

using Ports = std::array<std::uint16_t, 2>;

// Sets the state to Error(StartFailed with the error's text) and returns
// the error, a StartFailed one.
std::unexpected<EngineError> fail_start(EngineShared& shared, EngineError error) {
  shared.state = EngineState::failed(AdapterError::start_failed(error.text));
  return std::unexpected(std::move(error));
}

std::unexpected<EngineError> fail_start(const SharedEngineRef& state, EngineError error) {
  auto locked = state->lock();
  return fail_start(*locked, std::move(error));
}

// Why a freshly spawned child does not count as alive, or nothing when it
// still runs.
std::optional<std::string> not_alive_detail(EngineShared& shared) {
  if (!shared.child) return "process_missing";
  auto ended = shared.child->try_wait();
  if (!ended) return fmt::format("try_wait_failed({})", ended.error().message());
  if (!*ended) return std::nullopt;
  return fmt::format("exit_code={}", (*ended)->code().value_or(-1));
}

// The exit code of a child found dead after the readiness wait: -1 for a
// signal or a failed question, -2 without a handle; nothing while it runs.
std::optional<std::int32_t> exit_code_after_ready(EngineShared& shared) {
  if (!shared.child) return -2;
  auto ended = shared.child->try_wait();
  if (!ended) return -1;
  if (!*ended) return std::nullopt;
  return (*ended)->code().value_or(-1);
}

class StartRun {
 public:
  StartRun(const EngineContext& context, const SharedEngineRef& state,
           const EngineStartParams& params)
      : context_(context),
        state_(state),
        params_(params),
        ports_{params.mixed_port, params.api_port} {}

  std::expected<void, EngineError> run() {
    auto locked = state_->lock();
    if (!locked->state.accepts_start()) {
      log::debug(kTarget, fmt::format("[mihomo] start: 状态 {} 不允许启动,拒绝重复启动",
                                      debug_text(locked->state)));
      return std::unexpected(EngineError::already_running());
    }
    if (program_ending()) return fail_start(*locked, ending_error());
    if (auto prepared = prepare(*locked); !prepared) return prepared;
    if (params_.tun) {
      if (context_.tun.effective_uid() == 0) {
        return launch_tun_as_root(context_, state_, std::move(locked), params_);
      }
      return launch_tun_through_helper(context_, state_, *locked, params_);
    }
    locked.unlock();
    return normal_launch();
  }

 private:
  // Everything before the launch, under the lock: checks, directories,
  // geodata, old engines and busy ports.
  std::expected<void, EngineError> prepare(EngineShared& shared) {
    const std::string binary = params_.binary.string();
    if (!fs::exists(params_.binary)) {
      log::error(kTarget, fmt::format("[mihomo] start: 二进制不存在 path={}", binary));
      return std::unexpected(EngineError::binary_not_found(binary));
    }
    if (auto made = fs::create_private_dirs(params_.data_dir); !made) {
      const std::string text = made.error().message();
      log::error(kTarget, fmt::format("[mihomo] 创建 data_dir 失败 path={}: {}",
                                      params_.data_dir.string(), text));
      return std::unexpected(EngineError::io_error(text));
    }
    std::filesystem::path config_dir = params_.config_path.parent_path();
    if (config_dir.empty()) config_dir = ".";
    if (auto made = fs::create_private_dirs(config_dir); !made) {
      const std::string text = made.error().message();
      log::error(kTarget, fmt::format("[mihomo] 创建配置目录失败 config_path={}: {}",
                                      params_.config_path.string(), text));
      return std::unexpected(EngineError::io_error(text));
    }
    remove_generated_config(kEngine, params_.config_path);
    geodata::provision_country_mmdb(params_.data_dir);

    shared.state = EngineState::starting();
    shared.output.output_lines.clear();
    shared.output.detach_log_cursor = 0;
    log::info(
        kTarget,
        fmt::format("[mihomo] 启动: binary={}, config={}, data_dir={}, tun={}, 平台=linux", binary,
                    params_.config_path.string(), params_.data_dir.string(), params_.tun));

    // Old engines of this folder only: a program run from the same file
    // for a folder of its own is not quelt's to end.
    signal_folder_engines(params_.data_dir, SIGTERM);
    // A root engine of an earlier TUN start, which an account cannot
    // signal, is ended by its recorded launch.
    (void)stop_recorded_root_engine(context_, params_.data_dir);
    runtime::sleep_for(context_.timings.pre_start_kill_pause);

    if (!geodata::release_embedded_geosite(params_.data_dir)) {
      if (geodata::config_uses_geosite(params_.config_content)) {
        const std::string message =
            fmt::format("内嵌 geosite.dat 写不进 HomeDir {}", params_.data_dir.string());
        log::error(kTarget, fmt::format("[mihomo] ❌ {}", message));
        shared.state = EngineState::failed(AdapterError::start_failed(message));
        return std::unexpected(EngineError::io_error(message));
      }
      log::warn(kTarget,
                fmt::format("[mihomo] 内嵌 geosite.dat 写不进 HomeDir，本配置未引用 geosite，"
                            "继续启动 data_dir={}",
                            params_.data_dir.string()));
    }
    (void)context_.geo.ensure_geo_assets(std::nullopt, params_.data_dir, params_.data_dir,
                                         params_.config_content);
    if (auto cleared = clear_ports(); !cleared) return fail_start(shared, cleared.error());
    return {};
  }

  std::expected<void, EngineError> clear_ports() {
    wait_ports_released(kEngine, ports_, context_.tools, context_.timings);
    return kill_stale_engines(kEngine, params_.data_dir, ports_, context_.tools, context_.timings);
  }

  std::expected<void, EngineError> normal_launch() {
    for (int attempt = 0;; ++attempt) {
      const bool last = attempt + 1 == kLaunchAttempts;
      if (attempt > 0) {
        log::info(kTarget, fmt::format("[mihomo] 第 {} 次重试启动...", attempt + 1));
        runtime::sleep_for(context_.timings.retry_pause);
        signal_folder_engines(params_.data_dir, SIGTERM);
        if (auto cleared = clear_ports(); !cleared) return fail_start(state_, cleared.error());
      }

      const EngineSpawnSpec spec = mihomo_spawn_spec(params_);
      const std::uint64_t cursor = detach_log_line_count(spec.data_dir);
      state_->lock()->output.detach_log_cursor = cursor;

      auto spawned = spawn_engine_child(context_.runtime, state_, spec, context_.tools,
                                        context_.timings, *context_.spawn_gate);
      if (!spawned) {
        const std::string text = spawned.error().message();
        log::warn(kTarget, fmt::format("[mihomo] spawn 失败: {}", text));
        if (last || program_ending()) return fail_start(state_, EngineError::start_failed(text));
        // Said like a death: each retry announced is one that runs.
        tell(fmt::format("引擎启动失败 ({})，第 {}/{} 次重试...", text, attempt + 2,
                         kLaunchAttempts));
        continue;
      }
      const std::uint32_t pid = spawned->pid;
      const std::uint64_t generation = keep_child(std::move(*spawned));

      (void)wait_child_end(state_, context_.timings.life_check_delay,
                           context_.timings.child_exit_poll);
      auto locked = state_->lock();
      const std::optional<std::string> detail = not_alive_detail(*locked);
      if (!detail) return declare_running(std::move(locked), pid, generation);
      locked.unlock();
      const std::string message = give_up_attempt(attempt, *detail);
      if (program_ending()) return fail_start(state_, EngineError::start_failed(message));
      if (last) {
        return fail_start(
            state_, EngineError::start_failed(fmt::format(
                        "start_retries_exhausted(attempts={}): {}", kLaunchAttempts, message)));
      }
      tell(fmt::format("引擎启动后退出 ({})，第 {}/{} 次重试...", *detail, attempt + 2,
                       kLaunchAttempts));
    }
  }

  // The program is ending (its exit clean-up shut the spawn gate): nothing
  // launched now could be ended any more, so no attempt begins, and the way
  // is not cleared for one (old engines, busy ports).
  bool program_ending() const { return context_.spawn_gate->is_shut(); }
  static EngineError ending_error() {
    return EngineError::start_failed(std::string(kSpawnGateShutText));
  }

  // Shows what the start is doing, when someone shows it.
  void tell(const std::string& text) const {
    if (context_.notice) context_.notice(text);
  }

  // Keeps a fresh child in the shared state (dropping any older one) with
  // these parameters as the last start; returns the new start generation.
  std::uint64_t keep_child(SpawnedEngine spawned) {
    std::optional<process::Child> older;  // dropped (killed, reaped) after the lock
    auto locked = state_->lock();
    older = std::exchange(locked->child, std::move(spawned.child));
    locked->output_readers = std::move(spawned.readers);
    locked->last_start = params_;
    locked->tun_started = false;
    const std::uint64_t generation = ++locked->start_generation;
    locked.unlock();
    return generation;
  }

  // Logs why the attempt failed, with the engine's last words, and forgets
  // its child and parameters. Returns the failure message.
  std::string give_up_attempt(int attempt, const std::string& detail) {
    const std::string message =
        with_last_words(state_, kEngine, detail, context_.timings.output_drain_limit);
    log::warn(kTarget,
              fmt::format("[mihomo] 启动后未存活 (第 {} 次尝试): {}", attempt + 1, message));
    std::optional<process::Child> dead;
    auto locked = state_->lock();
    dead = std::exchange(locked->child, std::nullopt);
    locked->last_start.reset();
    locked.unlock();
    return message;
  }

  // Later processes find this engine, and the ports it really took, by the
  // record; a detached engine outlives this program.
  void record_launch(std::uint32_t pid) const {
    const auto record = observe_engine_launch(pid, params_.mixed_port, params_.api_port);
    if (!record) return;
    if (auto written = write_engine_launch_record(params_.data_dir, *record); !written) {
      log::warn(kTarget,
                fmt::format("[mihomo] 引擎启动记录写入失败: {}", written.error().message()));
    }
  }

  // The child lived through its first moments: Running, then the control
  // API wait and the port gate.
  std::expected<void, EngineError> declare_running(SharedEngine::Locked locked, std::uint32_t pid,
                                                   std::uint64_t generation) {
    locked->state = EngineState::running();
    log::info(kTarget, fmt::format("[mihomo] ✓ 引擎运行中 PID={}", pid));
    record_launch(pid);
    std::uint16_t port = 0;
    if (locked->last_start) {
      remove_generated_config(kEngine, locked->last_start->config_path);
      port = locked->last_start->api_port;
    }
    // Dropping the handle leaves the monitor watching this spawn.
    (void)spawn_exit_monitor(context_, state_, generation);
    locked.unlock();

    if (auto ready = wait_engine_ready(context_, kEngine, state_, pid, port); !ready) return ready;

    {
      auto relocked = state_->lock();
      if (const auto code = exit_code_after_ready(*relocked)) {
        log::warn(kTarget,
                  fmt::format("[{}] wait_clash_api_ready 后检测到进程已退出 code={} → 返回 Err",
                              kEngine, *code));
        std::optional<process::Child> dead = settle_dead_child(*relocked, *code);
        relocked.unlock();
        return std::unexpected(EngineError::start_failed(
            with_last_words(state_, kEngine, fmt::format("{} 启动后退出 (code: {})", kEngine, *code),
                            context_.timings.output_drain_limit)));
      }
    }
    return fake_connection_gate(context_, kEngine, ports_, state_, pid);
  }

  const EngineContext& context_;
  const SharedEngineRef& state_;
  const EngineStartParams& params_;
  const Ports ports_;
};

}  // namespace

std::expected<void, EngineError> MihomoEngine::start(const EngineContext& context,
                                                     const EngineStartParams& params) const {
  return StartRun(context, shared(), params).run();
}

MihomoEngine::Owner::~Owner() {
  std::optional<process::Child> child = std::exchange(shared->lock()->child, std::nullopt);
  // Dropped here, outside the lock: an attached child is killed and reaped.
  // The exit monitor then finds no child and ends without a report.
}

}  // namespace quelt::engine
