#pragma once
// Before an engine starts, its mixed port and control API port must be free:
// a new engine that fails to bind keeps running while carrying nothing (a
// "fake connection"). This file clears the way: it ends old engines by
// command line, waits for the ports, kills by PID a port holder that is one
// of this program's own engine binaries, and refuses the start with
// "port_in_use(ports=[P], owners=[(P, [pid])])" when a port stays taken.
// It also removes oversized raw engine logs at core creation.
//
// All programs (pkill, lsof) come from EngineTools; pauses from
// EngineTimings. Blocking calls; thread-safe. Log target
// "proxy_engine::adapter_common".

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine_error.h"
#include "engine/engine_timings.h"
#include "engine/engine_tools.h"

namespace quelt::engine {

// Port release wait: probes before giving up.
inline constexpr int kPortReleaseProbes = 10;

enum class KillSignal {
  Term,  // pkill's default SIGTERM: the engine may clean up
  Kill,  // "-9"
};

// `binary_path` as an extended regular expression (pkill -f) matching a
// command line that starts with it, followed by a blank or its end; every
// regular-expression character is escaped.
[[nodiscard]] std::string command_line_pattern(std::string_view binary_path);

// Signals every process of the invoking account (pattern_match_uid: never
// another account's, never root's, `pkill -u UID`) whose command line
// starts with `binary_path` followed by a blank or its end (so an editor or
// `tail -f` naming the path is never hit). Run as root without sudo it
// signals nothing. The outcome is not reported.
void kill_by_pattern(std::string_view binary_path, KillSignal signal, const EngineTools& tools);

// What `lsof -sTCP:LISTEN -ti tcp:{port}` prints (the PIDs listening on the
// TCP port); absent when `lsof` cannot be run.
std::optional<std::string> lsof_listen_output(std::uint16_t port, const EngineTools& tools);

// The PIDs `lsof` lists as listening on the TCP port, as printed; empty
// when nothing listens (or the owner is not visible to us); absent when
// `lsof` cannot be run.
std::optional<std::vector<std::uint32_t>> lsof_listener_pids(std::uint16_t port,
                                                             const EngineTools& tools);

// The ports of the list that port_probe finds taken, in list order.
std::vector<std::uint16_t> busy_ports(std::span<const std::uint16_t> ports,
                                      const EngineTools& tools);

// Waits until every port is free, probing kPortReleaseProbes times
// timings.port_release_poll apart; never fails.
void wait_ports_released(std::string_view engine, std::span<const std::uint16_t> ports,
                         const EngineTools& tools, const EngineTimings& timings);

// Frees the ports for a start of `binary`: ends its old processes by
// command line, then kills by PID those listeners of the invoking account
// (invoking_uid) whose executable lies in the binary's engine directory (a
// directory with a component named "engines") and is named like an engine.
// Fails (with an ERROR line) when a port stays taken, e.g. by a foreign
// program: a StartFailed error whose text is the detail
// "port_in_use(ports=[..], owners=[(port, [pids]), ..])" and whose
// busy_ports name the same ports and PIDs.
[[nodiscard]] std::expected<void, EngineError> kill_stale_engines(
    std::string_view engine, const std::filesystem::path& binary,
    std::span<const std::uint16_t> ports, const EngineTools& tools, const EngineTimings& timings);

// Removes "{engine}-tun.log" and "{engine}-stdio.log" of mihomo, sing-box
// and xray in `engine_dir` when larger than kRawEngineLogCap; returns the bytes
// removed.
std::uint64_t cleanup_oversized_engine_logs(const std::filesystem::path& engine_dir);

}  // namespace quelt::engine
