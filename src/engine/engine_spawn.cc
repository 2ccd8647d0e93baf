/*
 * Starts the engine binary, feeds it its configuration on standard input and gathers what it
 * prints into the shared state's recent output. build_engine_command turns a spec into argv and
 * spawn options. spawn_engine_child points the output at the detach log when detached, spawns
 * through the gate, starts one reader task per piped stream, writes the configuration, then starts
 * the detach log's watchdog. Each reader runs read_engine_lines, which cuts over-long lines,
 * counts read failures in a row and hands every line to record_output_line. engine_output_snapshot
 * copies the buffer, first importing new detach-log lines in detach mode.
 */
#include "engine/engine_spawn.h"

#include <fmt/format.h>

#include <csignal>

#include "engine/detach_log.h"
#include "engine/engine_output.h"
#include "engine/engine_output_line.h"
#include "engine/root_engine_record.h"
#include "platform/log.h"

namespace quelt::engine {
namespace {

// The log target of every message written here; log_output_line checks it before formatting
// anything.
constexpr std::string_view kTarget = "proxy_engine::adapter_common";

// Reads on after a cut line, dropping bytes up to its "\n" or the end.
process::Result<void> discard_rest_of_line(const LineReader& read_line) {
  // Each read takes at most kMaxOutputLineBytes. A chunk ending in "\n" closes the cut line, an
  // empty optional is the end of the stream, and a read error is handed back so read_engine_lines
  // counts it as a failure.
  for (;;) {
    process::Result<std::optional<std::string>> chunk = read_line(kMaxOutputLineBytes);
    if (!chunk) return std::unexpected(std::move(chunk.error()));
    if (!*chunk || (*chunk)->ends_with('\n')) return {};
  }
}

void log_output_line(std::string_view engine, std::string_view text) {
  // Checking the level first skips formatting the line when INFO is off for this target.
  if (log::enabled(log::Level::Info, kTarget)) {
    log::info(kTarget, fmt::format("[{}] {}", engine, text));
  }
}

// Appends the detach log's lines past the cursor; the state's lock is held.
void import_detach_log(EngineShared& shared, std::string_view engine) {
  // Without a recorded start an empty data directory is passed on. When no path comes back, or the
  // log cannot be read, the buffer and cursor are left as they were.
  std::string data_dir = shared.last_start ? shared.last_start->data_dir.native() : std::string();
  std::optional<std::filesystem::path> path = detach_log_path(data_dir, engine);
  if (!path) return;
  std::expected<std::string, std::string> text = read_detach_log(*path);
  if (!text) return;
  std::vector<std::string_view> lines = detach_log_lines(*text);
  EngineOutputBuffer& output = shared.output;
  // Fewer lines than already imported: the log was rebuilt or emptied.
  if (lines.size() < output.detach_log_cursor) output.detach_log_cursor = 0;
  for (std::size_t i = output.detach_log_cursor; i < lines.size(); ++i) {
    std::string line = capped_output_line_text(lines[i]);
    log_output_line(engine, line);
    output.append(std::move(line));
  }
  // The cursor is set to the line count even when the loop appended nothing, so the next snapshot
  // starts after the last line seen.
  output.detach_log_cursor = lines.size();
}

// Kills the child whose configuration could not be written, and reaps it.
void kill_unfed_child(process::Child& child, std::string_view engine) {
  // Kill, then wait: the wait reaps the killed child. When the kill fails no wait is tried, since
  // waiting on a child that still runs could block.
  process::Result<void> killed = child.kill(SIGKILL);
  if (!killed) {
    log::warn(kTarget,
              fmt::format("[{}] 写 stdin 失败后 kill 失败: {}", engine, killed.error().message()));
    return;
  }
  process::Result<process::ExitStatus> reaped = child.wait();
  if (!reaped) {
    log::warn(kTarget,
              fmt::format("[{}] 写 stdin 失败后 kill 失败: {}", engine, reaped.error().message()));
  }
}

// A detached engine started as root outlives this program, and root's
// processes are never ended by command line (a system service or another
// account's TUN engine would match too): a later stop finds this one by its
// recorded launch.
void record_detached_root_engine(const EngineSpawnSpec& spec, std::uint32_t pid) {
  // When observe_root_launch yields nothing, no record is written; a failed write only warns and
  // the start goes on.
  const std::optional<RootEngineLaunch> launch = observe_root_launch(pid);
  if (!launch) return;
  if (auto written = write_root_launch_record(spec.data_dir, *launch); !written) {
    log::warn(kTarget, fmt::format("[{}] 记录 root 引擎启动失败: {}", spec.engine,
                                   written.error().message()));
  }
}

}  // namespace

EngineCommand build_engine_command(const EngineSpawnSpec& spec) {
  EngineCommand command;
  // argv is the program followed by its arguments, e.g. program P with {"-f", "-", "-d", D} gives
  // five entries, exactly what the reserve sizes.
  command.argv.reserve(spec.args.size() + 1);
  command.argv.push_back(spec.program);
  command.argv.insert(command.argv.end(), spec.args.begin(), spec.args.end());
  command.options.env_set = spec.envs;
  command.options.gid = spec.gid;
  // Standard input is piped in both modes, since the configuration always arrives there.
  command.options.stdin_mode = process::Stdio::pipe();
  if (spec.detach) {
    // The output modes are left unset in detach mode; spawn_engine_child points them at the detach
    // log.
    command.kill_on_drop = false;
    if (spec.new_session) command.options.session = process::Session::New;
  } else {
    command.options.stdout_mode = process::Stdio::pipe();
    command.options.stderr_mode = process::Stdio::pipe();
  }
  return command;
}

process::Result<SpawnedEngine> spawn_engine_child(
    runtime::Runtime& runtime, const SharedEngineRef& state, const EngineSpawnSpec& spec,
    const EngineTools& tools, const EngineTimings& timings, EngineSpawnGate& gate) {
  EngineCommand command = build_engine_command(spec);
  if (spec.detach) {
    process::Stdio log_file = open_detach_log(spec.data_dir, spec.engine);
    // Standard output and standard error share the one detach log.
    command.options.stdout_mode = log_file;
    command.options.stderr_mode = log_file;
  }
  process::Result<process::Child> child = gate.spawn(command.argv, command.options);
  if (!child) return std::unexpected(std::move(child.error()));
  // Follows kill_on_drop: a detached engine must keep running once its handle is dropped.
  if (!command.kill_on_drop) child->detach();

  // Readers first: an engine that prints before reading its configuration
  // must not stall on a full pipe while we write.
  std::optional<process::PipeReader> streams[] = {child->take_stdout(), child->take_stderr()};
  std::vector<runtime::Task<void>> readers;
  // In detach mode neither pipe exists, so no reader is started and readers stays empty.
  for (std::optional<process::PipeReader>& stream : streams) {
    if (!stream) continue;
    // The task owns the stream and its own copy of the engine name, but holds the state only
    // weakly, so a reader never keeps the state alive. Its stop token is ignored: the reader ends
    // with its stream.
    readers.push_back(runtime.spawn([stream = std::move(*stream), engine = spec.engine,
                   state = std::weak_ptr<SharedEngine>(state)](std::stop_token) mutable {
      read_engine_stream(std::move(stream), engine, state);
    }));
  }

  process::Result<void> written = child->write_stdin(spec.stdin_config, timings.stdin_write_limit);
  if (!written) {
    process::Error error = std::move(written.error());
    // On a timeout the code is cleared and the detail replaced, so the error says that the engine
    // never read its configuration.
    if (error.kind == process::Error::Kind::TimedOut) {
      error.code = 0;
      error.detail = "写入引擎 stdin 超时(10s),引擎未读取配置";
    }
    log::error(kTarget,
               fmt::format("[{}] 写 stdin 失败,终止子进程: {}", spec.engine, error.message()));
    kill_unfed_child(*child, spec.engine);
    return std::unexpected(std::move(error));
  }

  // The root launch is recorded only when detached and running with effective uid 0.
  std::uint32_t pid = start_detach_log_watchdog(*child, spec, tools);
  if (spec.detach && process::effective_uid() == 0) record_detached_root_engine(spec, pid);
  return SpawnedEngine{.child = std::move(*child), .pid = pid, .readers = std::move(readers)};
}

void read_engine_lines(const LineReader& read_line, std::string_view engine,
                       const std::weak_ptr<SharedEngine>& state) {
  // Counts failures in a row only: every good line resets it, so kMaxReadFailures failures broken
  // up by good lines never end the capture.
  std::uint32_t failures = 0;
  for (;;) {
    process::Result<std::optional<std::string>> line = read_line(kMaxOutputLineBytes);
    bool truncated = false;
    process::Result<void> rest;
    // A line was cut when a read returns exactly kMaxOutputLineBytes bytes without "\n". Example:
    // a 70000-byte line gives 65536 bytes, marked as truncated, and discard_rest_of_line drops the
    // remaining 4464 bytes and the newline.
    if (line && *line && (*line)->size() == kMaxOutputLineBytes && !(*line)->ends_with('\n')) {
      truncated = true;
      rest = discard_rest_of_line(read_line);
    }
    // A failed read and a failed discard each count as one failure.
    const process::Error* failure = !line ? &line.error() : !rest ? &rest.error() : nullptr;
    if (failure != nullptr) {
      ++failures;
      if (failures >= kMaxReadFailures) {
        log::warn(kTarget,
                  fmt::format("[{}] 引擎输出连续读失败,停止采集: {}", engine, failure->message()));
        return;
      }
      log::warn(kTarget, fmt::format("[{}] 引擎输出读失败,继续读: {}", engine, failure->message()));
      continue;
    }
    // An empty optional is the end of the stream, which ends the reader.
    if (!*line) return;
    failures = 0;
    // The engine's owner let go of it: nobody will ask for this output.
    SharedEngineRef live = state.lock();
    if (!live) return;
    // The truncated flag lets output_line_text mark the cut line.
    record_output_line(engine, live, output_line_text(std::move(**line), truncated));
  }
}

void read_engine_stream(process::PipeReader stream, std::string_view engine,
                        const std::weak_ptr<SharedEngine>& state) {
  // Adapts PipeReader::read_line to LineReader. The stream lives on this frame for the whole read.
  read_engine_lines([&stream](std::size_t max_bytes) { return stream.read_line(max_bytes); },
                    engine, state);
}

void record_output_line(std::string_view engine, const SharedEngineRef& state, std::string text) {
  log_output_line(engine, text);
  // The line is logged before the lock is taken, so logging never runs under the state's lock.
  SharedEngine::Locked locked = state->lock();
  locked->output.append(std::move(text));
}

std::vector<std::string> engine_output_snapshot(const SharedEngineRef& state,
                                                std::string_view engine) {
  SharedEngine::Locked locked = state->lock();
  // The detach log is imported under the same lock as the copy, so the snapshot holds the log's
  // newest lines.
  if (detach_mode_enabled()) import_detach_log(*locked, engine);
  const std::deque<std::string>& lines = locked->output.output_lines;
  return std::vector<std::string>(lines.begin(), lines.end());
}

EngineSpawnSpec mihomo_spawn_spec(const EngineStartParams& params) {
  return EngineSpawnSpec{
      .gid = params.gid,
      .engine = "mihomo",
      .program = params.binary.string(),
      .args = {"-f", "-", "-d", params.data_dir.string()},
      .envs = {{"QUELT_EPHEMERAL", "1"}},
      .stdin_config = params.config_content,
      .data_dir = params.data_dir.string(),
      .detach = detach_mode_enabled(),
      .new_session = true,
  };
}

}  // namespace quelt::engine
