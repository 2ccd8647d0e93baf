#pragma once
// What the engine lifecycle needs from the pre-proxy hop: the nodes to fold
// into the main engine, the port they listen on, and the moves between
// "served by the main engine" (integrated) and "served by its own
// standalone engine". The core holds one, set through the creation
// options; the default has no nodes and is never integrated, so an engine
// start folds nothing in and a stop switches nothing back.
//
// Calls come from the engine start (under the engine manager's write lock),
// the engine stop (under its read lock) and the start's rollback guard; an
// implementation must never take the engine manager lock itself.

#include <cstdint>
#include <vector>

#include "node/standard_node.h"

namespace quelt {

class QueltCore;

class PreProxySeam {
 public:
  virtual ~PreProxySeam() = default;

  // The pre-proxy nodes to fold into the main engine's configuration; empty
  // when the pre-proxy is off or has no nodes.
  virtual std::vector<node::StandardNode> integration_nodes() { return {}; }
  // The standalone pre-proxy listener's port (0 when unknown); the main
  // engine's pre-proxy listener uses this port + 1.
  virtual std::uint16_t standalone_port() { return 0; }
  // The engine start is about to fold the pre-proxy in: set the integrated
  // flag, clear the integrated port, publish the pre-proxy URL, and stop the
  // standalone pre-proxy engine when it was started or is running.
  virtual void prepare_integration() {}
  // The main engine now serves the pre-proxy on `port`.
  virtual void mark_integrated(std::uint16_t /*port*/, QueltCore& /*core*/) {}
  // The main engine stopped, or its start failed, while the pre-proxy was
  // folded in: bring the standalone pre-proxy back (or mark it degraded).
  virtual void switch_to_standalone(QueltCore& /*core*/) {}
  // The pre-proxy is folded into the main engine.
  virtual bool integrated() { return false; }
  // The rollback guard's path when the start is unwinding by an exception:
  // clear the integrated mark and publish that no pre-proxy is reachable,
  // without any engine work.
  virtual void abandon_integration() {}
};

}  // namespace quelt
