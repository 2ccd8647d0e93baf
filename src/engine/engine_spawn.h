#pragma once
// Starting the engine binary as a child of this program and capturing what
// it prints.
//
// spawn_engine_child starts the engine with a piped standard input, writes
// the whole configuration document into it and closes it. In the attached
// mode the child's standard output and error are two pipes, each read line
// by line by a reader task on the runtime that logs every line and keeps it
// in the engine's recent output (EngineOutputBuffer, under the shared
// state's lock). In detach mode both go to the detach log (detach_log.h) and
// lines reach the recent output only through engine_output_snapshot.
//
// The configuration holds node secrets: it is written to the child only,
// never logged.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/engine_shared_state.h"
#include "engine/engine_spawn_gate.h"
#include "engine/engine_start_params.h"
#include "engine/engine_timings.h"
#include "engine/engine_tools.h"
#include "platform/process.h"
#include "platform/runtime.h"

namespace quelt::engine {

// Longest line kept whole; a longer one is cut there and marked.
inline constexpr std::size_t kMaxOutputLineBytes = 65536;
// Appended to a line that was cut.
inline constexpr std::string_view kTruncationMarker = " ...[truncated]";
// Read failures in a row that end the capture of one stream.
inline constexpr std::uint32_t kMaxReadFailures = 8;

// One spawn of the engine, built by the adapter's start and borrowed here.
struct EngineSpawnSpec {
  // The group id the child runs under, when set.
  std::optional<std::uint32_t> gid{};
  // "mihomo": tags every log line and names the detach log.
  std::string engine{};
  // Path of the engine binary.
  std::string program{};
  // "-f", "-", "-d", data directory: the document comes on standard input.
  std::vector<std::string> args{};
  // Added to the inherited environment.
  std::vector<std::pair<std::string, std::string>> envs{};
  // The whole configuration document, written to the child's standard input.
  std::string stdin_config{};
  // Holds the detach log.
  std::string data_dir{};
  // Output to the detach log instead of pipes (detach_mode_enabled()).
  bool detach = false;
  // In detach mode, the child leads a session of its own (setsid).
  bool new_session = false;
};

// The mihomo start's spawn of `params`: "-f", "-", "-d" and the data
// directory, QUELT_EPHEMERAL=1, the configuration on standard input, the
// group id, detach_mode_enabled(), a new session.
[[nodiscard]] EngineSpawnSpec mihomo_spawn_spec(const EngineStartParams& params);

// What build_engine_command makes of a spec.
struct EngineCommand {
  std::vector<std::string> argv;
  process::SpawnOptions options;
  // The child handle kills the engine when dropped (attached mode only: a
  // detached engine outlives the program by design).
  bool kill_on_drop = true;
};

// The command for a spec: program and arguments, environment pairs, group
// id, piped standard input, and in attached mode piped output. In detach mode
// the output points at the detach log (open_detach_log) and, with
// new_session, the child calls setsid before executing the engine.
EngineCommand build_engine_command(const EngineSpawnSpec& spec);

struct SpawnedEngine {
  process::Child child;
  std::uint32_t pid = 0;  // 0 when the handle has none
  // The readers of its output pipes (none in detach mode); kept beside the
  // child in EngineShared::output_readers.
  std::vector<runtime::Task<void>> readers;
};

// Spawns the engine through `gate` (refused once it is shut), starts the
// readers of its output (before writing, so a child that prints first
// cannot block on a full pipe), writes the
// configuration to its standard input within timings.stdin_write_limit and
// closes it, then starts the detach log's watchdog. A failed write (or one that runs
// out of time: "写入引擎 stdin 超时(10s),引擎未读取配置") kills and reaps the
// child and returns the write error; a failed spawn returns its error. The
// readers only refer to `state` (they do not keep it alive): once the last
// owner lets it go, the child handle in it kills the engine and the readers
// end with their streams. Does not change the engine state and starts no
// exit monitor. A detached engine started as root gets its launch recorded
// in the data directory (root_engine_record.h), the only way a later run
// may end it.
[[nodiscard]] process::Result<SpawnedEngine> spawn_engine_child(
    runtime::Runtime& runtime, const SharedEngineRef& state, const EngineSpawnSpec& spec,
    const EngineTools& tools, const EngineTimings& timings, EngineSpawnGate& gate);

// Reads one output stream to its end (or kMaxReadFailures failures in a
// row): each line, at most kMaxOutputLineBytes, without trailing "\r" and
// "\n", invalid UTF-8 replaced by U+FFFD, a cut line marked with
// kTruncationMarker, goes to record_output_line. Ends early, without
// recording, once `state` is gone. Blocks; the body of a reader task.
void read_engine_stream(process::PipeReader stream, std::string_view engine,
                        const std::weak_ptr<SharedEngine>& state);

// The line source of read_engine_stream (PipeReader::read_line's contract),
// a seam so tests can script read failures.
using LineReader =
    std::function<process::Result<std::optional<std::string>>(std::size_t max_bytes)>;
void read_engine_lines(const LineReader& read_line, std::string_view engine,
                       const std::weak_ptr<SharedEngine>& state);

// Logs the line at INFO as "[{engine}] {text}" and appends it to the recent
// output.
void record_output_line(std::string_view engine, const SharedEngineRef& state, std::string text);

// A copy of the recent output, oldest first. In detach mode the lines of the
// detach log past detach_log_cursor are imported first (a log shorter than
// the cursor was rebuilt and is imported from its start).
std::vector<std::string> engine_output_snapshot(const SharedEngineRef& state,
                                                std::string_view engine);

}  // namespace quelt::engine
