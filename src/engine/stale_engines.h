#pragma once
// Before an engine starts, its mixed port and control API port must be free:
// a new engine that fails to bind keeps running while carrying nothing (a
// "fake connection"). This file clears the way: it ends the old engines of
// the engine folder (folder_engines.h: those quelt launched for it, never
// another program run from the same file), waits for the ports, and
// refuses the start with "port_in_use(ports=[P], owners=[(P, [pid])])"
// when a port stays taken. It also removes oversized raw engine logs at
// core creation.
//
// Programs (lsof) come from EngineTools; pauses from EngineTimings.
// Blocking calls; thread-safe. Log target "proxy_engine::adapter_common".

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

// Frees the ports for a start: when one is taken, SIGKILLs the engines of
// `engine_dir` and waits for the ports. Fails (with an ERROR line) when a
// port stays taken, e.g. by a program quelt did not launch: a StartFailed
// error whose text is the detail
// "port_in_use(ports=[..], owners=[(port, [pids]), ..])" and whose
// busy_ports name the same ports and PIDs.
[[nodiscard]] std::expected<void, EngineError> kill_stale_engines(
    std::string_view engine, const std::filesystem::path& engine_dir,
    std::span<const std::uint16_t> ports, const EngineTools& tools, const EngineTimings& timings);

// Removes "{engine}-tun.log" and "{engine}-stdio.log" of mihomo, sing-box
// and xray in `engine_dir` when larger than kRawEngineLogCap; returns the bytes
// removed.
std::uint64_t cleanup_oversized_engine_logs(const std::filesystem::path& engine_dir);

}  // namespace quelt::engine
