#pragma once
// Ending a TUN engine that runs as root (started through the helper script
// under sudo): this program may not signal it, so it writes the stop file
// that the helper's root watchdog looks for, asks `sudo -n kill -TERM PID`
// to end it (or signals it itself when running as root), and waits for the
// recorded engine to disappear.
//
// Only the recorded launch is ever signalled (root_engine_record.h): a PID
// whose start time no longer matches, or whose command line no longer names
// the engine folder, is "gone" and is never signalled, so a reused PID's
// new owner is left alone.
//
// Blocking; thread-safe. Log target "proxy_engine::adapter_common".

#include <chrono>
#include <filesystem>
#include <string_view>

#include "engine/engine_context.h"
#include "engine/root_engine_record.h"

namespace quelt::engine {

struct TunRootStop {
  // Tags the log lines ("mihomo").
  std::string_view engine;
  // "{data_dir}/mihomo.stop": the watchdog ends the engine once it exists.
  std::filesystem::path stop_file;
  // The root engine as its launch recorded it.
  RootEngineLaunch launch;
  // The engine folder it was launched for (its "-d" argument).
  std::filesystem::path engine_dir;
  // How long to wait for the process to disappear.
  std::chrono::milliseconds limit{3000};
};

// Writes the stop file, sends SIGTERM to the recorded engine while it still
// is that engine, and waits up to the limit (looking every
// timings.root_stop_poll). True when the engine was seen gone in time (at
// once when the record no longer names it, without any signal), false
// otherwise.
[[nodiscard]] bool stop_tun_root_process(const EngineContext& context, const TunRootStop& stop);

// Writes "stop" into the stop file through the atomic writer (never through
// a symlink). A failure is logged at ERROR ("[{engine}] 写 stop 文件失败",
// fields path and err) and otherwise ignored.
void write_tun_stop_file(std::string_view engine, const std::filesystem::path& stop_file);

// "{data_dir}/mihomo.stop".
[[nodiscard]] std::filesystem::path tun_stop_file(const std::filesystem::path& data_dir);

// Stops the root engine recorded in `data_dir` (the record of an earlier
// launch, perhaps by another run of this program) while the one judgement
// of the records (live_root_launch, with the record owners of this run)
// calls it ours, and removes the record once that engine is gone. A stale
// record is removed and nothing is signalled; nothing happens without a
// record. True when no recorded engine runs any more.
bool stop_recorded_root_engine(const EngineContext& context, const std::filesystem::path& data_dir);

}  // namespace quelt::engine
