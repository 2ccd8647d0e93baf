/*
 * Runs the root TUN launch through one RootDirectLaunch object, built per call from the context,
 * shared state and start params it borrows by reference. run spawns the child while the caller's
 * lock is held and stores the child, its readers and a new start generation in the shared state.
 * It then releases the lock and runs the life check, the control API wait, the port gate and the
 * TUN check in that order, stopping at the first failure. Failure helpers relock briefly to record
 * the failed state and detach the child. declare_running marks the state Running and hands the
 * generation to the exit monitor.
 */
#include "engine/root_direct_launch.h"

#include <fmt/format.h>

#include <array>
#include <csignal>
#include <optional>
#include <string>
#include <utility>

#include "engine/detach_log.h"
#include "engine/engine_death.h"
#include "engine/engine_readiness.h"
#include "engine/engine_spawn.h"
#include "engine/exit_monitor.h"
#include "engine/generated_config.h"
#include "engine/tun_device.h"
#include "engine/tun_readiness.h"
#include "platform/log.h"
#include "platform/runtime.h"

namespace quelt::engine {
namespace {

constexpr std::string_view kTarget = "proxy_engine::mihomo";
constexpr std::string_view kEngine = "mihomo";

std::unexpected<EngineError> start_failed(std::string text) {
  return std::unexpected(EngineError::start_failed(std::move(text)));
}

class RootDirectLaunch {
 public:
  RootDirectLaunch(const EngineContext& context, const SharedEngineRef& state,
                   const EngineStartParams& params)
      : context_(context), state_(state), params_(params) {}

  std::expected<void, EngineError> run(SharedEngine::Locked locked) {
    log::info(kTarget, "[mihomo] TUN 模式 (Linux): 当前已 root (euid=0)，直接 spawn 无需 sudo");
    ensure_tun_device(context_, kEngine);

    const EngineSpawnSpec spec = mihomo_spawn_spec(params_);
    // The detach log cursor and the output line baseline are taken before the spawn, so the later
    // TUN check reads only output counted after this point.
    locked->output.detach_log_cursor = detach_log_line_count(spec.data_dir);
    const std::uint64_t baseline = locked->output.output_line_count;

    auto spawned = spawn_engine_child(context_.runtime, state_, spec, context_.tools,
                                      context_.timings, *context_.spawn_gate);
    if (!spawned) {
      const std::string text = spawned.error().message();
      log::error(kTarget, fmt::format("[mihomo] Linux root spawn 失败 binary={}, data_dir={}: {}",
                                      params_.binary.string(), params_.data_dir.string(), text));
      return start_failed(fmt::format("spawn failed: {}", text));
    }
    const std::uint32_t pid = spawned->pid;
    // Swapping out any previous child keeps a single child in the state; the older handle is
    // destroyed only after the unlock below.
    std::optional<process::Child> older = std::exchange(locked->child, std::move(spawned->child));
    locked->output_readers = std::move(spawned->readers);
    locked->last_start = params_;
    locked->tun_started = true;
    // The incremented generation is what declare_running hands to the exit monitor, tying that
    // monitor to this launch.
    const std::uint64_t generation = ++locked->start_generation;
    locked.unlock();
    older.reset();  // an older child is killed and reaped outside the lock

    // Each check passes its error straight back to the caller, so the first failure ends the
    // launch and later checks never run.
    if (auto alive = life_check(); !alive) return alive;
    if (auto ready = wait_engine_ready(context_, kEngine, state_, pid, params_.api_port); !ready) {
      return ready;
    }
    const std::array<std::uint16_t, 2> ports = {params_.mixed_port, params_.api_port};
    // Both the mixed and the API port go to the gate together with this child's PID.
    if (auto gate = fake_connection_gate(context_, kEngine, ports, state_, pid); !gate) return gate;

    auto checked =
        verify_tun_ready(context_, EngineOutputSource{.baseline = baseline, .shared = state_},
                         kEngine, context_.timings.tun_check_budget, params_.api_port);
    // A failed TUN check goes through tun_check_failed, which separates an engine that already
    // exited from one that lives with a broken TUN inbound.
    if (!checked) return tun_check_failed(checked.error());
    return declare_running(pid, generation);
  }

 private:
  // The result of wait_child_end is ignored: whether the child is gone is decided afresh under the
  // lock, by its presence and try_wait.
  std::expected<void, EngineError> life_check() {
    (void)wait_child_end(state_, context_.timings.root_direct_life_check,
                         context_.timings.child_exit_poll);
    std::optional<process::Child> dead;  // dropped after the lock
    auto locked = state_->lock();
    // No child means another holder of the lock already removed it, and that is reported as an
    // exit during startup.
    if (!locked->child) return start_failed("process exited during startup");
    auto ended = locked->child->try_wait();
    // A try_wait that fails is recorded as a start failure and the child is dropped, so the state
    // never keeps a handle it cannot poll.
    if (!ended) {
      const std::string text = ended.error().message();
      locked->state = EngineState::failed(AdapterError::start_failed(text));
      dead = std::exchange(locked->child, std::nullopt);
      return start_failed(text);
    }
    // An empty result means the child still runs, and the life check passes.
    if (!*ended) return {};
    // An exit without a code, such as a death by signal, is reported as -1.
    const std::int32_t code = (*ended)->code().value_or(-1);
    locked->state = EngineState::failed(AdapterError::process_died(code));
    dead = std::exchange(locked->child, std::nullopt);
    return std::unexpected(EngineError::process_exited(code));
  }

  std::expected<void, EngineError> tun_check_failed(const std::string& detail) {
    // A detail with kTunProcessExitedPrefix means the engine is already gone, so nothing is killed
    // and the state is not touched here.
    if (detail.starts_with(kTunProcessExitedPrefix)) {
      log::error(kTarget, "[mihomo] ❌ TUN 校验期间引擎进程已退出", {{"detail", detail}});
      return start_failed(fmt::format("TUN 未就绪 ({})", detail));
    }
    std::optional<process::Child> child;  // dropped (reaped) after the lock
    auto locked = state_->lock();
    log::error(kTarget, "[mihomo] ❌ TUN 未就绪，引擎进程虽活但 TUN inbound 失败",
               {{"detail", detail}});
    child = std::exchange(locked->child, std::nullopt);
    if (child) {
      if (auto killed = child->kill(SIGKILL); !killed) {
        log::warn(kTarget, "[mihomo] TUN 校验失败后 kill 失败",
                  {{"err", killed.error().message()}});
      }
    }
    // The state is overwritten only while Starting or Running, so a different state set meanwhile
    // by another path is kept.
    const auto kind = locked->state.kind;
    if (kind == EngineState::Kind::Starting || kind == EngineState::Kind::Running) {
      locked->state = EngineState::failed(AdapterError::tun_start_failed(detail));
    }
    locked.unlock();
    // A detached child is not reaped by its handle: wait for it here, so no
    // zombie stays behind (and the detach log's watchdog sees it gone).
    if (child) (void)child->wait();
    return start_failed(
        fmt::format("TUN 未就绪 ({})，请检查 `modprobe tun` 与 CAP_NET_ADMIN", detail));
  }

  std::expected<void, EngineError> declare_running(std::uint32_t pid, std::uint64_t generation) {
    auto locked = state_->lock();
    locked->state = EngineState::running();
    log::info(kTarget, fmt::format("[mihomo] ✓ TUN(Linux root) 引擎运行中 PID={}", pid));
    // The generated config is removed only once the engine runs, using the config path from the
    // last_start that run stored.
    if (locked->last_start) remove_generated_config(kEngine, locked->last_start->config_path);
    locked.unlock();
    (void)spawn_exit_monitor(context_, state_, generation);
    return {};
  }

  // All three members are references, so the object must not outlive the arguments; it lives only
  // inside launch_tun_as_root.
  const EngineContext& context_;
  const SharedEngineRef& state_;
  const EngineStartParams& params_;
};

}  // namespace

std::expected<void, EngineError> launch_tun_as_root(const EngineContext& context,
                                                    const SharedEngineRef& state,
                                                    SharedEngine::Locked locked,
                                                    const EngineStartParams& params) {
  return RootDirectLaunch(context, state, params).run(std::move(locked));
}

}  // namespace quelt::engine
