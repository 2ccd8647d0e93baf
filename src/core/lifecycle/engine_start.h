#pragma once
// The engine start: brings the main proxy engine up for a node list.
//
// Around the engine manager's own start it resolves what the configuration
// needs (nodes, free ports, the pre-proxy hop, the custom and WARP exits,
// DNS, the chosen node, the generator options), refuses while the crash
// circuit is open, clears leftover engines from the requested ports, stops
// an engine that runs with other ports or TUN setting, retries once without
// remote rules when they look guilty, waits for the control API, replays the
// saved group selections and starts the HTTP bridge. An engine that starts
// but whose control API stays silent (or whose bridge cannot start) is
// stopped again and the start fails: it is never reported as a working
// connection.
//
// The start is traced in thirteen steps in the process's start-progress
// record (core/engine_start_progress.h), with a telemetry breadcrumb per
// step; the first start of the process also creates the watchdog thread
// that reports a start that hangs.
//
// Synchronous: runs on the caller's thread and blocks for every piece of
// work; never call it from a task of the core's runtime. Callers serialise
// starts by holding the core's engine_lifecycle_lock around it. It takes
// the engine manager's write lock itself (from its "acquire_write_lock"
// step to its end), so the caller must not hold that lock.
//
// What a start leaves behind, also when it fails after reading its nodes:
// the session holds this start's nodes_json, binary_path, ports and TUN
// flag, and api_port_hint this start's control API port (when not 0).

#include <cstdint>
#include <expected>
#include <string>

#include "foundation/core_error.h"

namespace quelt {

class QueltCore;

struct EngineStartRequest {
  // A JSON array of nodes, a single node object, "[]" or blank; kept in the
  // session exactly as given.
  std::string nodes_json;
  // The engine executable; its name also decides the engine kind ("xray",
  // else "mihomo"/"clash", else sing-box).
  std::string binary_path;
  // The requested ports; a taken one moves to a free port a little above.
  std::uint16_t mixed_port = 2080;
  std::uint16_t api_port = 9091;
  // Start in TUN mode.
  bool tun = false;
  // LAN sharing off for this start whatever the session says (the standby
  // engine).
  bool no_lan = false;
};

// Errors: engine_start_retries_exhausted [remaining seconds] (crash circuit
// open; nothing recorded, nothing changed), internal_serialize_failed
// (unreadable node JSON), engine_nodes_empty (no node and no usable custom
// exit), engine_auto_switch_failed, engine_start_failed (no bridge port,
// control API not ready, bridge failed, inconsistent engine state), and
// whatever core_error_from_engine makes of the engine manager's failure.
[[nodiscard]] std::expected<void, CoreError> engine_start(QueltCore& core,
                                                          const EngineStartRequest& request);

}  // namespace quelt
