#pragma once
// Whether a TUN engine really brought up its TUN device: the check that runs
// after both TUN launches (the engine spawned directly as root, and the
// engine started as root through the helper script under sudo).
//
// verify_tun_ready asks the control API whether TUN is enabled and on which
// device, waits for that interface, and on every pass reads the engine's
// recent output for a TUN failure (classify_tun_failure), which also notices
// an engine that died. Failures are detail texts with a fixed prefix that the
// core's engine start recognises (the k*Prefix constants below).
//
// Locking: the EngineOutput source takes the engine's shared-state lock for
// short looks only; the HelperLog source never takes it (the helper launch
// holds it throughout). No lock is held across a request, sleep or wait.
// Every call blocks the calling thread.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/engine_context.h"
#include "engine/engine_shared_state.h"
#include "engine/exit_monitor.h"
#include "engine/root_engine_record.h"
#include "platform/net.h"

namespace quelt::engine {

inline constexpr std::string_view kTunErrorPrefix = "engine_tun_error: ";
inline constexpr std::string_view kTunProcessExitedPrefix = "process_exited(";
inline constexpr std::string_view kTunProcessGonePrefix = "process_gone(";
inline constexpr std::string_view kTunDisabledPrefix = "engine_reports_tun_disabled(";
inline constexpr std::string_view kTunIfaceNotUpPrefix = "tun_iface_not_up(";

// The device the configuration generator names, awaited when the engine
// reports none.
inline constexpr std::string_view kDefaultTunDevice = "quelt_tun";

// The helper-script launch: the helper's log (the root engine's output) and
// the root engine's recorded launch, checked with launched_engine_runs for
// the engine folder it was launched for.
struct HelperLogSource {
  std::filesystem::path log;
  RootEngineLaunch root{};
  std::filesystem::path engine_dir{};
};
// The direct launch: the engine's own output after `baseline` (the output
// line count just before the spawn), and the engine whose child is watched.
struct EngineOutputSource {
  std::uint64_t baseline = 0;
  SharedEngineRef shared;
};
using TunLogSource = std::variant<HelperLogSource, EngineOutputSource>;

// What the check takes from the machine; tests replace it.
struct TunCheckSeams {
  std::function<std::optional<unsigned>(std::string_view)> interface_index = &net::interface_index;
  CrashSinks crash{};
};

// ", engine_hint={hint}" with a hint, else "".
[[nodiscard]] std::string engine_hint_suffix(const std::optional<std::string>& hint);

// What the output lines say about TUN: a decisive failure line (trimmed) or,
// without one, the latest retry message. Pure.
struct TunLogVerdict {
  std::optional<std::string> failure;
  std::optional<std::string> retry;
};
[[nodiscard]] TunLogVerdict scan_tun_log_lines(std::span<const std::string> lines);

// The engine's recent output, oldest first: the last kTunLogTailBytes of the
// helper log (a missing log silently none, another read failure WARN and
// none), or the engine's output since the baseline.
[[nodiscard]] std::vector<std::string> tun_check_log_lines(const TunLogSource& source,
                                                           std::string_view engine);

// A TUN failure visible now, as a detail text, or none. `hint` takes the
// latest retry message. A dead child (EngineOutput) is settled here: taken
// out of the state, the crash reported unless Stopping, tun_mode_active
// cleared for a TUN start, the state Error(ProcessDied) from Starting or
// Running: "process_exited(exit_code=N)". No child: "process_gone(state=…)".
// A gone root PID (HelperLog): "process_gone(pid=N)".
[[nodiscard]] std::optional<std::string> classify_tun_failure(
    const EngineContext& context, const TunLogSource& source, std::string_view engine,
    std::chrono::steady_clock::time_point started, std::optional<std::string>& hint,
    const TunCheckSeams& seams = {});

// Whether the interface exists (has an index) within `timeout`, polling
// every `poll` (at least 50 ms); false at once when `stop` is requested.
[[nodiscard]] bool wait_tun_iface_up(std::string_view name, std::chrono::milliseconds timeout,
                                     std::chrono::milliseconds poll,
                                     const TunCheckSeams& seams = {}, std::stop_token stop = {});

// Status passes (timings.tun_check_poll apart, each request bounded by
// timings.tun_status_limit) against the control API on `api_port` (0: no
// requests) until `budget` has passed, then the interface wait (what is left
// of the budget, at least timings.tun_iface_min_wait). Success, or the
// failure detail. Once the spawn gate is shut (the program is ending) every
// wait ends at once with kSpawnGateShutText as the detail.
[[nodiscard]] std::expected<void, std::string> verify_tun_ready(
    const EngineContext& context, const TunLogSource& source, std::string_view engine,
    std::chrono::milliseconds budget, std::uint16_t api_port, const TunCheckSeams& seams = {});

}  // namespace quelt::engine
