#pragma once
// The control API port of our engine: the one answer every control request
// of the core (and of the front end through the core) takes its port from.
// A port that answers says nothing about whose program listens there: when
// our engine had to move off a busy port, the program that holds it would
// otherwise receive our requests, controller secret included, and its
// answers would replace our group cache and selections.
//
// Blocking: reads a small record, /proc and the socket tables (a few ms);
// call it once per operation, not per request of a loop. Never waits for
// the engine manager, so the engine start's own steps may call it.
// Thread-safe.

#include <cstdint>
#include <expected>

#include "foundation/core_error.h"

namespace quelt {

class QueltCore;

// The port, 0 when no engine of ours can be reached:
//  - while this process's own engine runs, the session's port (its start
//    made sure the listener there is the process it spawned);
//  - otherwise the first of the port in the launch record of the engine an
//    earlier run left running, the session's port and api_port_hint (a port
//    the front end judged, such as a root engine's, which records no port)
//    whose listener is our recorded engine's socket
//    (judge_loopback_listener says OurEngine); the secret kept beside the
//    engine's data is loaded then unless this process knows one.
// The answer also becomes the process's fallback port (api_port_hint), so
// the engine module's operations that take no port reach the same engine or
// none. Error: internal_lock_poisoned when the session cell is (the hint is
// then 0).
[[nodiscard]] std::expected<std::uint16_t, CoreError> our_engine_api_port(QueltCore& core);

}  // namespace quelt
