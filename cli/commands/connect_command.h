#pragma once
// The connect command (menu item "connect"): turns the cached node list of
// the settings store into a running engine. It checks the cached nodes,
// finds the engine binary, asks for TUN mode, routing mode and node (or
// picks the fastest by a delay test of each runnable node), stops an engine left from an earlier
// run, starts the engine through the core, waits for its control API, applies the mode and the
// node, records the connection in the store, writes the proxy marker (system-proxy mode; TUN
// mode removes it), prints how to use the proxy and ends with one health check of the node in
// use. A store that cannot be written (a full disk) fails the connect: a connection that is
// recorded nowhere is stopped rather than left running unseen. A marker that cannot be written
// leaves the recorded connection running; the user reads the proxy variables to export by hand.
// The store and the marker are written under the core's engine spawn gate, which Ctrl+C's
// clean-up shuts before it reads the store: a connection recorded first keeps its engine, and
// once the clean-up has begun (it ends the engine) the connect records nothing, writes no
// marker and says no more (no node chosen, no hint, no failure it caused).
//
// When the delay test of the automatic choice cannot have an engine, the
// command ends with why (and the engine's path) rather than guess a node
// and start the same engine again. An engine that refuses this process
// (another quelt-cli of this account restarted it) measures nothing: the
// user reads that once, the first connectable node is taken, and the
// connect stops that engine as it stops any left from an earlier run.
//
// Every failure is printed and logged; a failure after the engine started
// stops it again (a refused node does not: the engine keeps its default
// node and the store keeps no selected node). Runs on the calling thread
// and blocks on every core call; the pauses are at most about 32 s (the
// control API wait and the second before the health check).

#include <chrono>
#include <functional>
#include <string>

#include "cli/engine/engine_stop.h"
#include "cli/terminal/prompt_terminal.h"
#include "core/settings/app_settings.h"

namespace quelt {
class QueltCore;
}

namespace quelt::cli {

struct ConnectOptions {
  // The terminal the three choice lists read keys from and draw on.
  std::function<PromptResult<PromptTerminal>()> open_terminal = &PromptTerminal::open_controlling;
  // Where the engine binary is looked for and how a leftover or rolled-back
  // engine is stopped. Every pause of the command goes through its sleep.
  EngineStopOptions engine{};
  // Named in the hint after a system-proxy connect; empty: the running
  // program's name (the file name of its argument 0).
  std::string program_name{};
};

// True when the connection was made and recorded (the menu then ends the
// program and the engine runs on in the background); false after any
// failure or when the user ended the command in a list.
bool cmd_connect(QueltCore& core, const std::string& data_dir, const AppSettings& settings);
// The same with the terminal, the engine search and stop, and the pauses
// given (tests).
bool cmd_connect(QueltCore& core, const std::string& data_dir, const AppSettings& settings,
                 const ConnectOptions& options);

}  // namespace quelt::cli
