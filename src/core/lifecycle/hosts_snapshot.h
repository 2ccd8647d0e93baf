#pragma once
// Bringing a changed campus-network hosts map (the engine extra hosts) into
// an engine that already runs, without the user doing anything:
//
// - the engine runs and a campus domain that a node of the session uses has
//   no probe verdict yet: restart it in place (the restart probes again; a
//   failed restart ends in the forced cleanup, so the front end sees Idle);
// - otherwise hot reload it; an engine that cannot be hot reloaded (the
//   standby test engine, a kind without the endpoint) is restarted in place;
// - no engine runs: nothing to do, the next start takes the new hosts.
//
// Runs on the caller's thread (the settings loader's) and blocks for every
// step; never call it from a task of the core's runtime.

#include <string_view>

#include "core/core_statics.h"

namespace quelt {

// Finds the core registered in `statics` itself; without one it only logs
// at DEBUG. Reports nothing: every outcome is logged with `source` in
// brackets as the prefix ("load_app_settings.campus").
void apply_hosts_snapshot(std::string_view source, CoreStatics& statics = process_core_statics());

}  // namespace quelt
