#include "engine/engine_readiness.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <csignal>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/clash_api_ready.h"
#include "engine/detach_log.h"
#include "engine/engine_death.h"
#include "engine/engine_spawn.h"
#include "engine/listener_owner.h"
#include "engine/log_forms.h"
#include "engine/ownership/engine_listener.h"
#include "engine/stale_engines.h"
#include "platform/log.h"
#include "platform/unicode.h"

namespace quelt::engine {

namespace {

constexpr std::string_view kTarget = "proxy_engine::adapter_common";

// Reaps a killed child taken out of the shared state; called without the
// lock, since it waits.
void reap(std::optional<process::Child> child) {
  if (child) (void)child->wait();
}

struct GateScan {
  bool all_owned = true;
  bool any_unknown = false;
  // The last port held by other processes, with their PIDs.
  std::optional<std::pair<std::uint16_t, std::vector<std::uint32_t>>> hit;
};

using ListenerPids = std::optional<std::vector<std::uint32_t>>;

// The listening owners of each port (none for port 0). A port the engine is
// seen listening on needs no lsof: lsof would name the engine among its
// owners. The others are asked side by side, every answer being a child
// process, so the gate waits for the slowest one rather than for their sum;
// an answer whose task could not run is asked for again on this thread.
std::vector<ListenerPids> listener_pids_of(std::span<const std::uint16_t> ports, std::uint32_t pid,
                                           const EngineContext& context) {
  std::vector<ListenerPids> owners(ports.size());
  std::vector<bool> ask(ports.size(), false);
  const std::vector<bool> engine_listens = context.tools.lsof.empty()
                                               ? std::vector<bool>(ports.size(), false)
                                               : process_listens_on(pid, ports);
  for (std::size_t i = 0; i < ports.size(); ++i) {
    if (ports[i] == 0) continue;
    if (engine_listens[i]) {
      owners[i] = std::vector<std::uint32_t>{pid};
    } else {
      ask[i] = true;
    }
  }
  std::vector<runtime::Task<ListenerPids>> asked(ports.size());
  std::optional<std::size_t> here;  // the one asked on this thread
  for (std::size_t i = 0; i < ports.size(); ++i) {
    if (!ask[i]) continue;
    if (!here) {
      here = i;
      continue;
    }
    asked[i] = context.runtime.spawn([port = ports[i], tools = context.tools](std::stop_token) {
      return lsof_listener_pids(port, tools);
    });
  }
  if (here) owners[*here] = lsof_listener_pids(ports[*here], context.tools);
  for (std::size_t i = 0; i < ports.size(); ++i) {
    if (!ask[i] || i == here) continue;
    auto answer = asked[i].join();
    owners[i] = answer ? std::move(*answer) : lsof_listener_pids(ports[i], context.tools);
  }
  return owners;
}

GateScan scan_ports(std::span<const std::uint16_t> ports, std::uint32_t pid,
                    const EngineContext& context) {
  GateScan scan;
  const std::vector<ListenerPids> owner_lists = listener_pids_of(ports, pid, context);
  for (std::size_t i = 0; i < ports.size(); ++i) {
    const std::uint16_t port = ports[i];
    if (port == 0) continue;
    const ListenerPids& owners = owner_lists[i];
    if (!owners) {
      scan.all_owned = false;
      scan.any_unknown = true;
    } else if (std::ranges::find(*owners, pid) != owners->end()) {
      continue;
    } else if (owners->empty() && listener_of_process(port, pid) == PortListener::Process) {
      // A listener lsof cannot see, of the account of an engine whose
      // descriptors are closed to us (given capabilities): the engine's.
      continue;
    } else {
      scan.all_owned = false;
      if (!owners->empty()) scan.hit.emplace(port, *owners);
    }
  }
  return scan;
}

// Requests `gone` once the engine's child ended or the engine said that its
// control API cannot listen: either way the API will not come. Ends then, or
// when its own stop is requested.
runtime::Task<void> watch_for_engine_end(const EngineContext& context, std::string_view engine,
                                         const SharedEngineRef& state, std::stop_source gone) {
  return context.runtime.spawn([state, engine = std::string(engine), gone,
                                poll = context.timings.ready_poll](std::stop_token stop) mutable {
    for (;;) {
      const bool ended = ended_child_code(*state->lock()).has_value();
      if (ended || find_controller_failure_line(engine_output_snapshot(state, engine))) {
        gone.request_stop();
        return;
      }
      if (!runtime::sleep_for(poll, stop)) return;
    }
  });
}

// The start's failure for a child found dead with `exit_code`: the state
// settles as ProcessDied, the error quotes the engine's last words.
std::unexpected<EngineError> died_during_start(const EngineContext& context,
                                               std::string_view engine,
                                               const SharedEngineRef& state,
                                               std::int32_t exit_code) {
  std::optional<process::Child> dead;  // dropped after the lock
  {
    auto locked = state->lock();
    dead = settle_dead_child(*locked, exit_code);
  }
  return std::unexpected(EngineError::start_failed(
      with_last_words(state, engine, fmt::format("{} 启动中退出 (code: {})", engine, exit_code),
                      context.timings.output_drain_limit)));
}

// Kills the live child and takes it out of the state, which becomes
// Error(StartFailed detail) unless Stopping or already an error.
void fail_live_child(const SharedEngineRef& state, const std::string& detail) {
  auto locked = state->lock();
  std::optional<process::Child> child = std::exchange(locked->child, std::nullopt);
  if (child) (void)child->kill(SIGKILL);
  const auto kind = locked->state.kind;
  if (kind == EngineState::Kind::Idle || kind == EngineState::Kind::Starting ||
      kind == EngineState::Kind::Running) {
    locked->state = EngineState::failed(AdapterError::start_failed(detail));
  }
  locked.unlock();
  reap(std::move(child));
}

// Fails the start on ports the engine does not hold: the child is killed
// and taken out of the state, which becomes Error(StartFailed detail)
// whatever it held.
std::unexpected<EngineError> fail_on_taken_ports(std::string_view engine,
                                                 const SharedEngineRef& state, std::string detail,
                                                 std::vector<BusyPort> taken) {
  log::error(kTarget, fmt::format("[{}] ❌ 假连接闸命中", engine), {{"detail", detail}});
  auto locked = state->lock();
  std::optional<process::Child> child = std::exchange(locked->child, std::nullopt);
  if (child) {
    if (auto killed = child->kill(SIGKILL); !killed) {
      log::warn(kTarget, "[adapter] 假连接闸 kill 失败",
                {{"engine", engine}, {"err", killed.error().message()}});
    }
  }
  locked->state = EngineState::failed(AdapterError::start_failed(detail));
  locked.unlock();
  reap(std::move(child));
  return std::unexpected(EngineError::ports_taken(std::move(detail), std::move(taken)));
}

// The same for `port`, held by other processes instead of the engine `pid`;
// `owners` are those of them visible to us.
std::unexpected<EngineError> fail_port_owned_by_other(std::string_view engine,
                                                      const SharedEngineRef& state,
                                                      std::uint16_t port,
                                                      std::vector<std::uint32_t> owners,
                                                      std::uint32_t pid) {
  std::string detail = fmt::format("port_owned_by_other(port={}, owner_pids=[{}], engine_pid={})",
                                   port, fmt::join(owners, ", "), pid);
  return fail_on_taken_ports(engine, state, std::move(detail),
                             {{.port = port, .pids = std::move(owners)}});
}

}  // namespace

std::expected<void, EngineError> wait_engine_ready(const EngineContext& context,
                                                   std::string_view engine,
                                                   const SharedEngineRef& state, std::uint32_t pid,
                                                   std::uint16_t port) {
  using std::chrono::milliseconds;
  if (port == 0) return {};
  const EngineTimings& timings = context.timings;
  const auto deadline = context.clocks.monotonic_now() + timings.ready_budget;
  std::stop_source gone;
  runtime::Task<void> watcher = watch_for_engine_end(context, engine, state, gone);
  std::optional<std::int32_t> exit_code;
  std::optional<std::string> controller_line;
  ApiReadiness readiness = ApiReadiness::NotReady;
  for (;;) {
    const auto remaining =
        std::chrono::duration_cast<milliseconds>(deadline - context.clocks.monotonic_now());
    if (remaining <= milliseconds::zero()) break;
    const milliseconds pass = std::min(remaining, timings.ready_pass_limit);
    readiness = wait_clash_api_ready(context.runtime, static_cast<std::uint64_t>(pass.count()),
                                     static_cast<std::uint64_t>(timings.ready_poll.count()),
                                     {.port = port, .engine_pid = pid}, gone.get_token());
    if (readiness == ApiReadiness::Ready) break;
    // An engine that died left the port to whoever listens there now.
    exit_code = ended_child_code(*state->lock());
    if (exit_code || readiness == ApiReadiness::PortTaken) break;
    controller_line = find_controller_failure_line(engine_output_snapshot(state, engine));
    if (controller_line) break;
  }
  watcher.abort();
  watcher.wait();
  if (readiness == ApiReadiness::Ready) return {};

  if (exit_code) {
    log::error(kTarget, fmt::format("[{}] ❌ 控制面就绪等待中进程已退出 code={} PID={}", engine,
                                    *exit_code, pid));
    return died_during_start(context, engine, state, *exit_code);
  }

  if (readiness == ApiReadiness::PortTaken) {
    return fail_port_owned_by_other(
        engine, state, port,
        lsof_listener_pids(port, context.tools).value_or(std::vector<std::uint32_t>{}), pid);
  }

  if (controller_line) {
    log::error(kTarget, fmt::format("[{}] ❌ 引擎报告控制面无法监听,判定启动失败 PID={}", engine, pid),
               {{"line", *controller_line}});
    const std::string detail = fmt::format("Clash API :{} 无法监听", port);
    fail_live_child(state, detail);
    return std::unexpected(EngineError::start_failed(
        with_last_words(state, engine, detail, timings.output_drain_limit)));
  }

  log::error(kTarget, fmt::format("[{}] ❌ Clash API :{} {} 未就绪,判定启动失败 PID={}", engine, port,
                                  duration_text(timings.ready_budget), pid));
  fail_live_child(state, fmt::format("Clash API :{} 未就绪", port));
  return std::unexpected(EngineError::start_failed(
      fmt::format("Clash API :{} {} 内未就绪", port, duration_text(timings.ready_budget))));
}

std::expected<void, EngineError> fake_connection_gate(const EngineContext& context,
                                                      std::string_view engine,
                                                      std::span<const std::uint16_t> ports,
                                                      const SharedEngineRef& state,
                                                      std::uint32_t pid) {
  const auto deadline = context.clocks.monotonic_now() + context.timings.gate_budget;
  GateScan scan;
  for (;;) {
    scan = scan_ports(ports, pid, context);
    if (scan.all_owned) return {};
    // Only ports that simply have no listener yet are worth waiting for.
    if (scan.hit || scan.any_unknown || context.clocks.monotonic_now() >= deadline) break;
    // An engine that died will never listen: its exit is the answer.
    if (const auto code = ended_child_code(*state->lock())) {
      log::error(kTarget, fmt::format("[{}] ❌ 端口闸等待中进程已退出 code={} PID={}", engine,
                                      *code, pid));
      return died_during_start(context, engine, state, *code);
    }
    runtime::sleep_for(context.timings.gate_rescan);
  }

  const std::vector<std::string> lines = engine_output_snapshot(state, engine);
  if (scan.hit) {
    auto& [port, owners] = *scan.hit;
    return fail_port_owned_by_other(engine, state, port, std::move(owners), pid);
  }
  if (const auto bind_line = find_bind_failure_line(lines)) {
    std::vector<BusyPort> taken;
    for (std::uint16_t port : ports_named_in_line(*bind_line, ports))
      taken.push_back({.port = port});
    return fail_on_taken_ports(engine, state,
                               fmt::format("engine_bind_failed({})", unicode::trim(*bind_line)),
                               std::move(taken));
  }
  log::warn(kTarget,
            fmt::format("[{}] 端口归属无法判定(探测工具缺失或引擎以 root 运行),放行 ports=[{}]",
                        engine, fmt::join(ports, ", ")));
  return {};
}

}  // namespace quelt::engine
