#pragma once
// The checks that decide whether a freshly spawned engine started: the
// control API wait with the child watched between passes, and the port gate
// that makes sure the engine's ports belong to the engine and not to some
// other program the client would then talk to instead (a fake connection).
//
// Both block the calling task (up to the readiness budget, resp. the gate
// budget) and take the shared state's lock only for short looks and updates.
// On failure they set the engine state and take the child out of the state
// themselves; the caller returns their error unchanged.

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "engine/engine_context.h"
#include "engine/engine_error.h"
#include "engine/engine_shared_state.h"

namespace quelt::engine {

// Waits up to timings.ready_budget for the control API on 127.0.0.1:port,
// asked only once the listener there is a socket of `pid` (clash_api_ready.h),
// in passes of at most timings.ready_pass_limit, while a watcher looks at
// the child every timings.ready_poll and cuts the wait short once the child
// ended or said its controller cannot listen. Port 0 succeeds at once.
// Failures (StartFailed), the first two with the engine's last lines
// appended as with_last_words does: "{engine} 启动中退出 (code: {})" when the
// child ended (state Error(ProcessDied) unless already an error); "Clash API
// :{port} 无法监听" when the engine reported so (the child is killed, state
// Error(StartFailed) of that text); at once when the listener on the port
// is another process's, the port gate's "port_owned_by_other(..)" with the
// owners lsof can see (the gate's failure below); and "Clash API :{port}
// {s}s 内未就绪" when the budget ran out: the child is killed, state
// Error(StartFailed "Clash API :{port} 未就绪") unless Stopping or already an
// error.
[[nodiscard]] std::expected<void, EngineError> wait_engine_ready(const EngineContext& context,
                                                                 std::string_view engine,
                                                                 const SharedEngineRef& state,
                                                                 std::uint32_t pid,
                                                                 std::uint16_t port);

// Checks that every non-zero port is listened on by `pid` (lsof; a
// listener lsof cannot see counts as the engine's where it would for a
// recorded engine, ownership/engine_listener.h). A port
// held by someone else fails at once with "port_owned_by_other(port={},
// owner_pids=[..], engine_pid={})"; ports nobody listens on yet are
// rescanned every timings.gate_rescan for timings.gate_budget (a child that
// ended meanwhile fails the start as in wait_engine_ready). Then, without
// a foreign owner, an address-in-use line in the engine's output fails with
// "engine_bind_failed({line})"; otherwise the gate passes with a WARN
// (ownership cannot be told, e.g. no lsof or an engine running as root). A
// failure kills the child and sets the state Error(StartFailed detail); the
// error's busy_ports name the foreign owner's port and PIDs, or the ports
// the bind line names.
[[nodiscard]] std::expected<void, EngineError> fake_connection_gate(
    const EngineContext& context, std::string_view engine, std::span<const std::uint16_t> ports,
    const SharedEngineRef& state, std::uint32_t pid);

}  // namespace quelt::engine
