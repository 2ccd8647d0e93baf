/*
 * Tests spawn_engine_child and its helpers. A spec (program, args, stdin config, envs, data dir)
 * is spawned with the fixture's runtime, shared state, tools, timings and spawn gate; the config
 * is written to the child's stdin, and reader threads cut, clean and decode each stdout and stderr
 * line into the shared state's bounded output buffer and line count. A detached spawn writes a
 * private log file instead, which engine_output_snapshot imports from a cursor. Other tests call
 * build_engine_command, record_output_line and read_engine_lines directly, the last with a
 * scripted line source.
 */
#include "engine/engine_spawn.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>

#include "engine/detach_log.h"
#include "engine/root_engine_record.h"
#include "support/env_guard.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace quelt::engine {
namespace {

using testing::EnvGuard;
using testing::eventually;
using testing::LogCapture;
using testing::TempDir;

class EngineSpawn : public ::testing::Test {
 protected:
  // A spec running `script` with /bin/sh as the engine.
  EngineSpawnSpec shell_engine(std::string script, std::string config = {}) const {
    // /bin/sh -c serves as the engine, so each test scripts its own output and stdin behaviour;
    // data_dir is the per-test temporary directory.
    return EngineSpawnSpec{.engine = "mihomo",
                           .program = "/bin/sh",
                           .args = {"-c", std::move(script)},
                           .stdin_config = std::move(config),
                           .data_dir = dir_.path().native()};
  }

  process::Result<SpawnedEngine> spawn(const EngineSpawnSpec& spec) {
    // Every spawn goes through the fixture's gate_, which is never shut here, so it never refuses.
    return spawn_engine_child(runtime_, state_, spec, tools_, timings_, gate_);
  }

  // The recent output once `count` lines were recorded (bounded wait).
  std::vector<std::string> lines_after(std::uint64_t count) {
    // Waits on the total line count, not on the buffer's size, since the buffer keeps only the
    // newest lines.
    if (!eventually([&] { return state_->lock()->output.output_line_count >= count; })) {
      ADD_FAILURE() << "fewer than " << count << " lines arrived";
      return {};
    }
    SharedEngine::Locked locked = state_->lock();
    return {locked->output.output_lines.begin(), locked->output.output_lines.end()};
  }

  TempDir dir_;
  runtime::Runtime runtime_;
  // Held through a shared_ptr so a test can check that the reader threads have let go of their
  // references.
  SharedEngineRef state_ = std::make_shared<SharedEngine>();
  EngineTools tools_ = EngineTools::from_system_dirs();
  EngineTimings timings_;
  EngineSpawnGate gate_;
};

TEST_F(EngineSpawn, LinesAreCutCleanedAndDecodedAsTheEnginePrintedThem) {
  LogCapture logs;
  // Lines of 70000, 65535 and 65536 bytes: the expectations show a 65535-byte line kept whole
  // while both others are cut to 65536 bytes plus the marker. Then a \r\n ending loses its \r, an
  // empty line is kept, each of the two invalid bytes becomes U+FFFD, and a last line without a
  // newline is still recorded.
  auto spawned =
      spawn(shell_engine("head -c 70000 /dev/zero | tr '\\0' a; echo;"
                         "head -c 65535 /dev/zero | tr '\\0' b; echo;"
                         "head -c 65536 /dev/zero | tr '\\0' c; echo;"
                         "printf 'next\\nabc\\r\\n\\nbad \\377\\376 bytes\\nlast'"));
  ASSERT_TRUE(spawned) << spawned.error().message();

  const std::vector<std::string> expected = {
      std::string(65536, 'a') + " ...[truncated]",
      std::string(65535, 'b'),
      std::string(65536, 'c') + " ...[truncated]",
      "next",
      "abc",
      "",
      "bad \uFFFD\uFFFD bytes",
      "last",
  };
  EXPECT_EQ(lines_after(expected.size()), expected);
  // Each line is also logged at INFO under the engine's name.
  EXPECT_TRUE(logs.contains("INFO proxy_engine::adapter_common: [mihomo] next"));
  EXPECT_GT(spawned->pid, 0u);
}

TEST_F(EngineSpawn, ConfigReachesStdinAndBothStreamsAreCaptured) {
  // cat echoes the config from stdin and stderr carries the environment variable. The two streams
  // may interleave, so the lines are sorted before comparing.
  EngineSpawnSpec spec =
      shell_engine("cat; echo \"eph=$QUELT_EPHEMERAL\" >&2", "mixed-port: 7890\nmode: rule\n");
  spec.envs = {{"QUELT_EPHEMERAL", "1"}};
  auto spawned = spawn(spec);
  ASSERT_TRUE(spawned) << spawned.error().message();

  std::vector<std::string> lines = lines_after(3);
  std::ranges::sort(lines);
  EXPECT_EQ(lines, (std::vector<std::string>{"eph=1", "mixed-port: 7890", "mode: rule"}));
}

TEST_F(EngineSpawn, AnEngineThatPrintsBeforeReadingItsConfigDoesNotStallTheWrite) {
  // A generous limit: the write must finish because output is drained while it runs, not because
  // of timing.
  timings_.stdin_write_limit = std::chrono::seconds(20);
  // 1 MiB of output before reading 1 MiB of configuration: far more than
  // both pipe buffers hold.
  auto spawned = spawn(shell_engine(
      "head -c 1048576 /dev/zero | tr '\\0' x | fold -w 1024; echo; cat >/dev/null; echo done",
      std::string(1 << 20, '#')));
  ASSERT_TRUE(spawned) << spawned.error().message();

  EXPECT_EQ(lines_after(1025).back(), "done");
}

TEST_F(EngineSpawn, TheReadersDoNotKeepTheEngineAlive) {
  auto spawned = spawn(shell_engine("echo up; exec sleep 30"));
  ASSERT_TRUE(spawned) << spawned.error().message();
  const pid_t pid = spawned->child.pid();
  // Moving the child into the state makes the state the only holder of the process handle.
  state_->lock()->child = std::move(spawned->child);
  ASSERT_EQ(lines_after(1), std::vector<std::string>{"up"});
  // A reader may still be finishing the line it just recorded.
  ASSERT_TRUE(eventually([&] { return state_.use_count() == 1; }))
      << "the readers keep the state alive";

  // Releasing the last reference must kill the engine, which only works if the readers hold no
  // reference.
  state_.reset();

  EXPECT_NE(::kill(pid, 0), 0) << "the engine outlived its state";
}

TEST_F(EngineSpawn, AnEmptyConfigClosesStdinAtOnce) {
  // With an empty config stdin is closed at once, so cat reaches end of file and "end" is printed.
  auto spawned = spawn(shell_engine("cat; echo end"));
  ASSERT_TRUE(spawned) << spawned.error().message();

  EXPECT_EQ(lines_after(1), std::vector<std::string>{"end"});
}

TEST_F(EngineSpawn, AFailedConfigWriteKillsAndReapsTheEngine) {
  struct Row {
    std::string script;
    // The sleeper's outcome is its limit; the quitter's write ends when the
    // shell exits, so its limit only bounds a hang.
    std::chrono::milliseconds write_limit;
    process::Error::Kind kind;
    std::string_view message_part;
  };
  // The sleeper never reads 4 MiB of config and hits its 200 ms limit (TimedOut); the quitter
  // exits, so the write fails with BrokenPipe.
  const Row rows[] = {
      {"exec sleep 30", std::chrono::milliseconds(200), process::Error::Kind::TimedOut,
       "写入引擎 stdin 超时(10s),引擎未读取配置"},
      {"exit 0", std::chrono::seconds(30), process::Error::Kind::BrokenPipe, "Broken pipe"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.script);
    timings_.stdin_write_limit = row.write_limit;
    LogCapture logs;

    // 4 MiB of config is far more than a pipe buffer holds, so the write blocks until the child
    // reads.
    auto spawned = spawn(shell_engine(row.script, std::string(4 << 20, '#')));

    ASSERT_FALSE(spawned);
    EXPECT_EQ(spawned.error().kind, row.kind);
    EXPECT_NE(spawned.error().message().find(row.message_part), std::string::npos)
        << spawned.error().message();
    EXPECT_TRUE(logs.contains(
        fmt::format("[mihomo] 写 stdin 失败,终止子进程: {}", spawned.error().message())));
    // Reaped: not even a zombie is left under that PID.
    auto probe = process::signal_pid(std::stoll(spawned.error().path), 0);
    // The error's path field carries the child's PID; signal 0 to it must report NoSuchProcess.
    ASSERT_FALSE(probe);
    EXPECT_EQ(probe.error().kind, process::Error::Kind::NoSuchProcess);
  }
}

TEST_F(EngineSpawn, AMissingBinaryFailsTheSpawn) {
  EngineSpawnSpec spec = shell_engine("");
  // The program path does not exist, so the spawn fails with NotFound.
  spec.program = (dir_ / "no-such-engine").native();

  auto spawned = spawn(spec);

  ASSERT_FALSE(spawned);
  EXPECT_EQ(spawned.error().kind, process::Error::Kind::NotFound);
}

TEST(BuildEngineCommand, AttachedEnginesArePipedAndDetachedOnesOutliveTheHandle) {
  // The same spec is built twice, differing only in detach.
  EngineSpawnSpec spec{.gid = 1234,
                       .engine = "mihomo",
                       .program = "/opt/engines/mihomo/mihomo",
                       .args = {"-f", "-", "-d", "/data"},
                       .envs = {{"QUELT_EPHEMERAL", "1"}},
                       .data_dir = "/data",
                       .new_session = true};

  EngineCommand attached = build_engine_command(spec);
  spec.detach = true;
  EngineCommand detached = build_engine_command(spec);

  // Both modes share argv, envs, gid and a piped stdin, so the config can be written in either
  // mode.
  for (const EngineCommand* command : {&attached, &detached}) {
    EXPECT_EQ(command->argv,
              (std::vector<std::string>{"/opt/engines/mihomo/mihomo", "-f", "-", "-d", "/data"}));
    EXPECT_EQ(command->options.env_set, spec.envs);
    EXPECT_EQ(command->options.gid, 1234u);
    EXPECT_EQ(command->options.stdin_mode.kind, process::Stdio::Kind::Pipe);
  }
  // Attached: the handle kills on drop, output is piped and the session is inherited even with
  // new_session set. Detached: no kill on drop, and a new session.
  EXPECT_TRUE(attached.kill_on_drop);
  EXPECT_EQ(attached.options.stdout_mode.kind, process::Stdio::Kind::Pipe);
  EXPECT_EQ(attached.options.stderr_mode.kind, process::Stdio::Kind::Pipe);
  EXPECT_EQ(attached.options.session, process::Session::Inherit);
  EXPECT_FALSE(detached.kill_on_drop);
  EXPECT_EQ(detached.options.session, process::Session::New);
}

TEST_F(EngineSpawn, DetachModeWritesThePrivateLogWhichTheSnapshotImports) {
  EnvGuard detach("QUELT_DETACH", "1");
  // last_start's data_dir points at the temporary directory, where the snapshot reads
  // mihomo-stdio.log.
  state_->lock()->last_start = EngineStartParams{.data_dir = dir_.path()};
  const std::filesystem::path log_path = dir_ / "mihomo-stdio.log";
  EngineSpawnSpec spec = shell_engine("cat >/dev/null; echo one; echo two >&2; exec sleep 30");
  spec.detach = true;
  spec.new_session = true;

  auto spawned = spawn(spec);
  ASSERT_TRUE(spawned) << spawned.error().message();
  const auto pid = static_cast<pid_t>(spawned->pid);
  // getsid equal to the PID shows that the child leads its own session.
  EXPECT_EQ(::getsid(pid), pid);
  EXPECT_TRUE(eventually([&] { return testing::read_text_file(log_path) == "one\ntwo\n"; }));
  ASSERT_TRUE(spawned->child.kill(SIGKILL));
  ASSERT_TRUE(spawned->child.wait());

  struct stat st {};
  ASSERT_EQ(::stat(log_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Output goes only to the file; no reader thread counts lines.
  EXPECT_EQ(state_->lock()->output.output_line_count, 0u) << "no readers in detach mode";
  // The first snapshot imports both lines; the next one, after an append, imports only the new
  // third line.
  EXPECT_EQ(engine_output_snapshot(state_, "mihomo"), (std::vector<std::string>{"one", "two"}));

  testing::write_text_file(log_path, "one\ntwo\nthree\n");
  EXPECT_EQ(engine_output_snapshot(state_, "mihomo"),
            (std::vector<std::string>{"one", "two", "three"}));

  // Rebuilt by a later start: shorter than the cursor, imported from its start.
  testing::write_text_file(log_path, "fresh\n");
  EXPECT_EQ(engine_output_snapshot(state_, "mihomo"),
            (std::vector<std::string>{"one", "two", "three", "fresh"}));
  SharedEngine::Locked locked = state_->lock();
  // The cursor stands at 1 after importing "fresh", the shorter file having been read from its
  // start, and the total count reaches 4.
  EXPECT_EQ(locked->output.detach_log_cursor, 1u);
  EXPECT_EQ(locked->output.output_line_count, 4u);
}

// A detached engine started as root outlives this program and may later be
// ended only through its recorded launch, never by a command-line pattern;
// an attached one ends with its handle and leaves no record.
TEST_F(EngineSpawn, ADetachedEngineStartedAsRootIsRecorded) {
  // Runs only as root; otherwise the test is skipped.
  if (process::effective_uid() != 0) GTEST_SKIP() << "shows what a run as root does";
  EnvGuard detach("QUELT_DETACH", "1");
  EngineSpawnSpec spec = shell_engine("cat >/dev/null; exec sleep 30");

  auto attached = spawn(spec);
  ASSERT_TRUE(attached) << attached.error().message();
  // An attached spawn leaves no launch record in the data dir.
  EXPECT_EQ(read_root_launch_record(dir_.path()), std::nullopt);

  spec.detach = true;
  auto detached = spawn(spec);
  ASSERT_TRUE(detached) << detached.error().message();
  const std::optional<RootEngineLaunch> recorded = read_root_launch_record(dir_.path());
  ASSERT_TRUE(recorded);
  // The record matches the launch observed from the detached child's PID.
  EXPECT_EQ(recorded, observe_root_launch(detached->pid));
  ASSERT_TRUE(detached->child.kill(SIGKILL));
  ASSERT_TRUE(detached->child.wait());
}

// An engine that prints one byte of a local encoding (GBK here) must not
// hide the rest of its log, least of all the line telling why it failed.
TEST_F(EngineSpawn, AStrayByteInTheDetachLogCostsOnlyThatByte) {
  EnvGuard detach("QUELT_DETACH", "1");
  state_->lock()->last_start = EngineStartParams{.data_dir = dir_.path()};
  const std::string bind_line = "listen tcp :7890: bind: address already in use";
  testing::write_text_file(
      dir_ / "mihomo-stdio.log",
      "\xd6 local text\n" + bind_line + "\n" + std::string(kMaxOutputLineBytes + 10, 'x') + "\n");

  const std::vector<std::string> lines = engine_output_snapshot(state_, "mihomo");

  // The stray byte becomes U+FFFD and the long line is cut to kMaxOutputLineBytes plus the marker,
  // while find_bind_failure_line still finds the bind line.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "\uFFFD local text", bind_line,
                       std::string(kMaxOutputLineBytes, 'x') + std::string(kTruncationMarker)}));
  EXPECT_EQ(find_bind_failure_line(lines), bind_line);
}

TEST(RecordOutputLine, KeepsTheNewest2000LinesAndCountsThemAll) {
  SharedEngineRef state = std::make_shared<SharedEngine>();

  // 2001 lines: the first is evicted, leaving "2" to "2001", while the count keeps all 2001.
  for (int i = 1; i <= 2001; ++i) record_output_line("mihomo", state, std::to_string(i));

  std::vector<std::string> lines = engine_output_snapshot(state, "mihomo");
  ASSERT_EQ(lines.size(), 2000u);
  EXPECT_EQ(lines.front(), "2");
  EXPECT_EQ(lines.back(), "2001");
  EXPECT_EQ(state->lock()->output.output_line_count, 2001u);
}

// A line source that plays a script: "!" is a read failure, anything else a
// line; then end of stream.
LineReader scripted_reader(std::vector<std::string> script) {
  // The counter is shared, so the lambda copied into the reader keeps its position across calls.
  auto next = std::make_shared<std::size_t>(0);
  return [script = std::move(script),
          next](std::size_t) -> process::Result<std::optional<std::string>> {
    // Past the end of the script, nullopt signals the end of the stream.
    if (*next == script.size()) return std::nullopt;
    const std::string& step = script[(*next)++];
    if (step == "!") {
      // Code 5 is errno EIO, rendered in the logs as "Input/output error".
      return std::unexpected(process::Error{.kind = process::Error::Kind::Other,
                                            .call = "read",
                                            .path = "fd 9",
                                            .code = 5,
                                            .detail = {}});
    }
    return step;
  };
}

TEST(ReadEngineLines, SevenFailuresInARowAreToleratedTheEighthEndsTheCapture) {
  struct Row {
    std::vector<std::string> script;
    std::vector<std::string> recorded;
    std::size_t retries_logged;
    bool stopped;
  };
  const std::vector<std::string> seven(7, "!");
  std::vector<std::string> tolerated = seven;
  tolerated.push_back("kept\n");
  tolerated.insert(tolerated.end(), seven.begin(), seven.end());
  tolerated.push_back("also kept\n");
  std::vector<std::string> fatal(8, "!");
  fatal.push_back("never read\n");
  // tolerated has two runs of seven failures, each ended by a good line: 14 retries logged and no
  // stop. fatal stops at the eighth failure in a row, after 7 retry logs, so its last line is
  // never read.
  const Row rows[] = {
      {tolerated, {"kept", "also kept"}, 14, false},
      {fatal, {}, 7, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.script.size());
    SharedEngineRef state = std::make_shared<SharedEngine>();
    LogCapture logs;

    // Returns only at the end of the stream or on a stop, so the assertions see the finished
    // capture.
    read_engine_lines(scripted_reader(row.script), "mihomo", state);

    EXPECT_EQ(engine_output_snapshot(state, "mihomo"), row.recorded);
    EXPECT_EQ(logs.find("[mihomo] 引擎输出读失败,继续读: read fd 9: Input/output error").size(),
              row.retries_logged);
    EXPECT_EQ(logs.find("[mihomo] 引擎输出连续读失败,停止采集").size(), row.stopped ? 1u : 0u);
  }
}

}  // namespace
}  // namespace quelt::engine
