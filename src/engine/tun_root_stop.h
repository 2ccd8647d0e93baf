#pragma once
// Ending a TUN engine that runs as root (started through the helper script
// under sudo): this program may not signal it, so it writes the stop file
// that the helper's root watchdog looks for, asks `sudo -n kill -TERM` to end
// it, and waits for the PID to disappear.
//
// A PID read from a file is trusted only so far: one outside 2..2^31-1
// counts as gone and is never signalled, and the privileged kill is sent
// only when the process's command line (when readable) starts with the
// engine binary, so a reused PID is never killed as root.
//
// Blocking; thread-safe. Log target "proxy_engine::adapter_common".

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "engine/engine_context.h"

namespace quelt::engine {

struct TunRootStop {
  // Tags the log lines ("mihomo").
  std::string_view engine;
  // "{data_dir}/mihomo.stop": the watchdog ends the engine once it exists.
  std::filesystem::path stop_file;
  // The root engine's PID, as read from its PID file.
  std::int64_t pid = 0;
  // The engine binary of the last start; the command line of `pid` must
  // start with it before sudo kills.
  std::filesystem::path binary;
  // How long to wait for the process to disappear.
  std::chrono::milliseconds limit{3000};
};

// Writes the stop file, has sudo send SIGTERM, and waits up to the limit
// (looking every timings.root_stop_poll). True when the process was seen
// gone in time (at once for a PID outside the signalable range, without any
// kill), false otherwise.
[[nodiscard]] bool stop_tun_root_process(const EngineContext& context, const TunRootStop& stop);

// Writes "stop" into the stop file through the atomic writer (never through
// a symlink). A failure is logged at ERROR ("[{engine}] 写 stop 文件失败",
// fields path and err) and otherwise ignored.
void write_tun_stop_file(std::string_view engine, const std::filesystem::path& stop_file);

// Whether the root engine still exists: a PID outside 2..2^31-1 does not;
// signal 0 succeeding or refused with EPERM (root's process) means it does.
[[nodiscard]] bool root_pid_alive(std::int64_t pid);

// The stop file beside a PID file: its file name with the final ".pid"
// replaced by ".stop" ("mihomo.pid" -> "mihomo.stop"); ".stop" appended
// when the name does not end in ".pid".
[[nodiscard]] std::filesystem::path stop_file_for_pid_file(const std::filesystem::path& pid_file);

}  // namespace quelt::engine
