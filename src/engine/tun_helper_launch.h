#pragma once
// The TUN launch for a process that is not root: the helper script
// (tun_helper_script.h) runs under `sudo -n` and starts the engine as root
// in the background. This program never owns that engine as a child: it
// knows it by the PID in "{data_dir}/mihomo.pid", checks it with signal 0,
// reads its output from "{data_dir}/mihomo-tun.log", and ends it through
// "{data_dir}/mihomo.stop" (the helper's watchdog) and sudo (tun_root_stop.h).
//
// Entered from the engine start with the shared-state lock held and the
// state Starting; the lock stays held until it returns (so nothing called
// here takes it again). The whole sudo run is bounded by
// timings.helper_sudo_limit, as a hung sudo would otherwise freeze every
// stop and status query behind the lock.
//
// Success: state Running, root_pid and pid_path set, last start stored.
// Failures leave Starting (the manager turns it into an error) up to the
// root PID survival checks; later ones set Error(StartFailed) or
// Error(TunStartFailed) and stop the root engine.

#include <expected>
#include <filesystem>

#include "engine/engine_context.h"
#include "engine/engine_error.h"
#include "engine/engine_shared_state.h"
#include "engine/engine_start_params.h"

namespace quelt::engine {

// The helper's files in a data directory.
struct TunHelperFiles {
  std::filesystem::path pid;   // "mihomo.pid"
  std::filesystem::path log;   // "mihomo-tun.log"
  std::filesystem::path stop;  // "mihomo.stop"
};
[[nodiscard]] TunHelperFiles tun_helper_files(const std::filesystem::path& data_dir);

// `state` is the engine whose lock the caller holds as `shared`.
[[nodiscard]] std::expected<void, EngineError> launch_tun_through_helper(
    const EngineContext& context, const SharedEngineRef& state, EngineShared& shared,
    const EngineStartParams& params);

}  // namespace quelt::engine
