#pragma once
// The TUN launch for a process that is not root: the helper script
// (tun_helper_script.h) runs under `sudo -n` and starts the engine as root
// in the background. This program never owns that engine as a child: it
// reads the engine's PID and output from the private directory root made
// for this start (its path is the helper's last line of output), knows the
// engine by its recorded launch (PID and start time, root_engine_record.h,
// kept in "{data_dir}/mihomo-root.launch"), and ends it through
// "{data_dir}/mihomo.stop" (the helper's watchdog) and sudo (tun_root_stop.h).
// The engine program and the script are checked before sudo runs them.
// sudo is spawned through the engine spawn gate (engine_spawn_gate.h):
// refused once the program is ending, when the stop file is written again.
//
// Entered from the engine start with the shared-state lock held and the
// state Starting; the lock stays held until it returns (so nothing called
// here takes it again). The whole sudo run is bounded by
// timings.helper_sudo_limit, as a hung sudo would otherwise freeze every
// stop and status query behind the lock.
//
// Success: state Running, root_engine set and recorded, last start stored.
// An engine program root may not run sets Error(TunStartFailed) naming it.
// Other failures leave Starting (the manager turns it into an error) up to
// the root PID survival checks; later ones set Error(StartFailed) or
// Error(TunStartFailed) and stop the root engine.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "engine/engine_context.h"
#include "engine/engine_error.h"
#include "engine/engine_shared_state.h"
#include "engine/engine_start_params.h"

namespace quelt::engine {

// The files of one helper start, in the private directory root made for it.
struct TunHelperFiles {
  std::filesystem::path dir;  // "/tmp/quelt-tun.XXXXXXXXXX"
  std::filesystem::path pid;  // "{dir}/mihomo.pid"
  std::filesystem::path log;  // "{dir}/mihomo-tun.log"
};

// The helper's private directory from its output (the last line): a path
// "/tmp/quelt-tun." plus ten letters or digits naming a directory itself
// (not a link) owned by root or `own_uid`, writable by its owner only.
// Otherwise why not.
[[nodiscard]] std::expected<TunHelperFiles, std::string> helper_files_from_output(
    std::string_view output, std::uint32_t own_uid);

// `state` is the engine whose lock the caller holds as `shared`.
[[nodiscard]] std::expected<void, EngineError> launch_tun_through_helper(
    const EngineContext& context, const SharedEngineRef& state, EngineShared& shared,
    const EngineStartParams& params);

}  // namespace quelt::engine
