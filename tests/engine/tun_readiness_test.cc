#include "engine/tun_readiness.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "engine/clash_api_ready.h"
#include "engine/crash_circuit.h"
#include "engine/engine_fixture.h"
#include "engine/engine_spawn.h"
#include "engine/engine_stop.h"
#include "engine/tun_mode_flag.h"
#include "support/engine_stand_in.h"
#include "support/env_guard.h"
#include "support/log_capture.h"
#include "support/telemetry_recorder.h"

namespace quelt::engine {
namespace {

using namespace std::chrono_literals;
using testing::EnvGuard;
using testing::LogCapture;
using testing::TelemetryRecorder;
using testing_support::EngineDirs;
using testing_support::EngineTestContext;
using testing_support::start_params;

// Each row is scanned on its own, so nothing carries between rows.
TEST(ScanTunLogLines, DecisiveLinesRetryMessagesAndWhatIsNotAFailure) {
  struct Row {
    std::string name;
    std::vector<std::string> lines;
    std::optional<std::string> failure;
    std::optional<std::string> retry;
  };
  // The expectations pin down several rules. Lines come back trimmed of surrounding spaces. A
  // retry line's msg value is unquoted, while a retry line without msg is kept whole. A later
  // retry replaces an earlier one, and a decisive line clears any retry seen before it. Neither
  // "tunnel" nor a bare tun start without an error word counts as a failure. Wintun counts only at
  // error or FATAL and not in a connection line.
  const std::vector<Row> rows = {
      {"configuring the interface was not permitted",
       {"  time=\"t\" level=error msg=\"Configure tun interface: operation not permitted\"  "},
       "time=\"t\" level=error msg=\"Configure tun interface: operation not permitted\"",
       std::nullopt},
      {"a tunnel is not the tun",
       {"level=error msg=\"start tunnel error: dial failed\""},
       std::nullopt,
       std::nullopt},
      {"tun start with an error word",
       {"level=info msg=\"Start TUN listening\"",
        "level=warn msg=\"start tun: permission denied\""},
       "level=warn msg=\"start tun: permission denied\"",
       std::nullopt},
      {"tun start without an error word says nothing",
       {"level=info msg=\"start inbound/tun ok\""},
       std::nullopt,
       std::nullopt},
      {"retry message unquoted, the later one wins",
       {"level=warn msg=\"[Retrying 1] old\"",
        "level=warn msg=\"[retrying 2] open \\\"/dev/net/tun\\\": no such device\""},
       std::nullopt,
       "[retrying 2] open \"/dev/net/tun\": no such device"},
      {"retry line without msg is kept whole",
       {" [RETRYING] device busy "},
       std::nullopt,
       "[RETRYING] device busy"},
      {"a decisive line drops the retry candidate",
       {"msg=\"[retrying] x\"", "Initialize inbound/tun failed"},
       "Initialize inbound/tun failed",
       std::nullopt},
      {"wintun at error level",
       {"level=error msg=\"wintun not found\""},
       "level=error msg=\"wintun not found\"",
       std::nullopt},
      {"wintun in FATAL", {"FATAL wintun.dll missing"}, "FATAL wintun.dll missing", std::nullopt},
      {"wintun in a connection line",
       {"level=error msg=\"wintun 1.1.1.1 --> 2.2.2.2\""},
       std::nullopt,
       std::nullopt},
      {"the first decisive line wins",
       {"start tun listening error: a", "configure tun interface: b"},
       "start tun listening error: a",
       std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const TunLogVerdict verdict = scan_tun_log_lines(row.lines);
    EXPECT_EQ(verdict.failure, row.failure);
    EXPECT_EQ(verdict.retry, row.retry);
  }
}

// No hint gives an empty suffix; a hint is appended after ", engine_hint=" so it can end any error
// text.
TEST(EngineHintSuffix, EmptyWithoutAHint) {
  EXPECT_EQ(engine_hint_suffix(std::nullopt), "");
  EXPECT_EQ(engine_hint_suffix("no device"), ", engine_hint=no device");
}

TEST(TunCheckLogLines, EngineOutputStartsAtTheBaselineDespiteDroppedLines) {
  struct Row {
    std::uint64_t appended;
    std::uint64_t baseline;
    std::size_t expected_count;
    std::string expected_first;
  };
  const std::vector<Row> rows = {
      {5, 2, 3, "line 2"},
      {5, 5, 0, ""},
      {5, 9, 0, ""},
      // 2100 appended, 100 dropped: line 150 sits at index 50.
      {2100, 150, 1950, "line 150"},
      // The baseline itself was dropped: everything held is new.
      {2100, 50, kMaxOutputLines, "line 100"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.baseline);
    // A fresh shared state per row keeps the appended counts from adding up across rows.
    auto shared = std::make_shared<SharedEngine>();
    for (std::uint64_t i = 0; i < row.appended; ++i) {
      shared->lock()->output.append("line " + std::to_string(i));
    }
    const auto lines = tun_check_log_lines(
        EngineOutputSource{.baseline = row.baseline, .shared = shared}, "mihomo");
    ASSERT_EQ(lines.size(), row.expected_count);
    if (!lines.empty()) {
      EXPECT_EQ(lines.front(), row.expected_first);
    }
  }
}

// A missing helper log yields no lines and no log output. A directory in its place cannot be read,
// so it also yields no lines, but logs a warning naming the path.
TEST(TunCheckLogLines, HelperLogMissingIsSilentUnreadableWarns) {
  testing::TempDir dir;
  LogCapture logs;
  EXPECT_TRUE(tun_check_log_lines(HelperLogSource{.log = dir / "absent.log"}, "mihomo").empty());
  EXPECT_TRUE(logs.lines().empty());

  std::filesystem::create_directory(dir / "dir.log");
  EXPECT_TRUE(tun_check_log_lines(HelperLogSource{.log = dir / "dir.log"}, "mihomo").empty());
  EXPECT_TRUE(
      logs.contains("WARN proxy_engine::adapter_common: [mihomo] TUN 校验读 helper 日志失败 " +
                    (dir / "dir.log").string() + ": "));
}

// The stand-in engine spawned as the direct TUN launch does, its output
// flowing into the shared state; verifications run against it.
class VerifyTunReady : public ::testing::Test {
 protected:
  // Short poll, progress and minimum-wait timings keep each test quick; the status limit is kept
  // generous instead.
  VerifyTunReady() {
    EngineTimings timings = testing_support::fast_timings();
    timings.tun_check_poll = 20ms;
    // A loaded machine still answers every status request within it.
    timings.tun_status_limit = 2s;
    timings.tun_progress_every = 100ms;
    timings.tun_iface_min_wait = 60ms;
    env_ = std::make_unique<EngineTestContext>(timings);
    // Answers index 7 only for the name held in `up_`; every name asked for is recorded in
    // `asked_` so tests can tell whether the interface was probed.
    seams_.interface_index = [this](std::string_view name) -> std::optional<unsigned> {
      asked_.emplace_back(name);
      if (name == up_) return 7u;
      return std::nullopt;
    };
    // Wires the crash circuit and telemetry into the check, so an engine exit during it is counted
    // once.
    seams_.crash = {&circuit_, &telemetry_.guard()};
    telemetry_.start();
  }
  // Resets the TUN mode flag because a test sets it before spawning.
  void TearDown() override {
    stop_engine_child(env_->context(), shared_);
    set_tun_mode_active(false);
  }

  // Spawns the engine with the current knobs; returns the baseline.
  std::uint64_t spawn(bool wait_for_api = true) {
    params_ = start_params(dirs_);
    std::filesystem::create_directories(params_.data_dir);
    // Read before the spawn, so every line the new engine prints lands at or after this count.
    const std::uint64_t baseline = shared_->lock()->output.output_line_count;
    auto spawned = spawn_engine_child(env_->context().runtime, shared_, mihomo_spawn_spec(params_),
                                      env_->context().tools, env_->context().timings,
                                      *env_->context().spawn_gate);
    EXPECT_TRUE(spawned) << spawned.error().message();
    if (!spawned) return baseline;
    const std::uint32_t pid = spawned->pid;
    // Installs the child under the lock and marks the state as a TUN launch that is starting, as
    // the direct launch leaves it before verification.
    auto locked = shared_->lock();
    locked->child = std::move(spawned->child);
    locked->state = EngineState::starting();
    locked->tun_started = true;
    locked.unlock();
    // Tests without a control port, or whose engine exits at once, pass false.
    if (wait_for_api) {
      EXPECT_EQ(wait_clash_api_ready(env_->context().runtime, 10000, 20,
                                     {.port = params_.api_port, .engine_pid = pid}),
                ApiReadiness::Ready);
    }
    return baseline;
  }

  // Waits (bounded) until the engine printed a line containing `needle`.
  void await_output(std::string_view needle) {
    // Polls every 10 ms, 1500 times, so the wait is bounded near 15 s.
    for (int i = 0; i < 1500; ++i) {
      // Copies the lines so the lock is released before scanning.
      const std::deque<std::string> lines = shared_->lock()->output.output_lines;
      for (const std::string& line : lines) {
        if (line.find(needle) != std::string::npos) return;
      }
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "no output line with " << needle;
  }

  // A check that ends on an event (the interface up, a failure line, the
  // exit) is given a budget that only bounds a hang; a test of the budget
  // running out passes its own.
  std::expected<void, std::string> verify(std::uint64_t baseline, std::uint16_t port,
                                          std::chrono::milliseconds budget = 10s) {
    return verify_tun_ready(env_->context(),
                            EngineOutputSource{.baseline = baseline, .shared = shared_}, "mihomo",
                            budget, port, seams_);
  }

  std::unique_ptr<EngineTestContext> env_;
  EngineDirs dirs_;
  EngineStartParams params_;
  SharedEngineRef shared_ = std::make_shared<SharedEngine>();
  TunCheckSeams seams_;
  std::string up_ = "lo";
  std::vector<std::string> asked_;
  // A fixed clock for the circuit keeps its counting independent of the real time.
  CrashCircuit circuit_{[] { return std::uint64_t{1'700'000'000}; }};
  TelemetryRecorder telemetry_;
};

TEST_F(VerifyTunReady, TunFailureInTheOutputEndsTheFirstPass) {
  EnvGuard tun("ENGINE_DOUBLE_TUN_ENABLE", "true");
  EnvGuard device("ENGINE_DOUBLE_TUN_DEVICE", "lo");
  EnvGuard out("ENGINE_DOUBLE_EXTRA_OUTPUT",
               "level=error msg=\"configure tun interface: operation not permitted\"");
  const std::uint64_t baseline = spawn();
  await_output("configure tun interface");
  const auto result = verify(baseline, params_.api_port);
  ASSERT_FALSE(result);
  EXPECT_EQ(
      result.error(),
      "engine_tun_error: level=error msg=\"configure tun interface: operation not permitted\"");
  // The engine reports TUN up on "lo": only a look at the output before the
  // first status answer can end the check this way.
  EXPECT_TRUE(asked_.empty());
}

TEST_F(VerifyTunReady, EnabledWithADeviceWaitsForThatInterface) {
  EnvGuard tun("ENGINE_DOUBLE_TUN_ENABLE", "true");
  // The device is given padded as " lo "; `asked_` holding "lo" shows the name is trimmed before
  // the lookup.
  EnvGuard device("ENGINE_DOUBLE_TUN_DEVICE", " lo ");
  const std::uint64_t baseline = spawn();
  LogCapture logs;
  EXPECT_TRUE(verify(baseline, params_.api_port));
  EXPECT_EQ(asked_, std::vector<std::string>{"lo"});
  EXPECT_TRUE(logs.contains("[mihomo] ✓ TUN 接口 lo 已就绪 ("));
}

TEST_F(VerifyTunReady, EnabledWithoutADeviceAwaitsTheDefaultOne) {
  EnvGuard tun("ENGINE_DOUBLE_TUN_ENABLE", "true");
  // Makes the seam report the default device name, so the check can end once that device is found.
  up_ = "quelt_tun";
  EXPECT_TRUE(verify(spawn(), params_.api_port));
  ASSERT_FALSE(asked_.empty());
  EXPECT_EQ(asked_.front(), "quelt_tun");
}

// The 400 ms budget runs out while the engine keeps reporting TUN disabled. The error carries the
// port, the wait, api_miss=0 and the retry message as the hint. No interface is probed.
TEST_F(VerifyTunReady, DisabledThroughoutCountsTheAnswersAndCarriesTheHint) {
  EnvGuard tun("ENGINE_DOUBLE_TUN_ENABLE", "false");
  EnvGuard out("ENGINE_DOUBLE_EXTRA_OUTPUT",
               "level=warn msg=\"[Retrying] open \\\"/dev/net/tun\\\": no such file\"");
  const std::uint64_t baseline = spawn();
  await_output("[Retrying]");
  LogCapture logs;
  const auto result = verify(baseline, params_.api_port, 400ms);
  ASSERT_FALSE(result);
  const std::string prefix =
      fmt::format("engine_reports_tun_disabled(api_port={}, waited_ms=", params_.api_port);
  ASSERT_TRUE(result.error().starts_with(prefix)) << result.error();
  EXPECT_TRUE(result.error().ends_with(
      ", api_miss=0, engine_hint=[Retrying] open \"/dev/net/tun\": no such file)"))
      << result.error();
  EXPECT_FALSE(result.error().contains("reported_off=0,"));
  EXPECT_TRUE(asked_.empty());
  EXPECT_TRUE(logs.contains("tun.enable=false, 已等 "));
}

// Port 0 means no status request can be made, so the check warns exactly once and falls back to
// looking for the default device by name. No request-failure lines are logged. The seam never
// finds the device, so the 100 ms budget ends in tun_iface_not_up.
TEST_F(VerifyTunReady, NoControlPortFallsBackToTheDefaultDevice) {
  const std::uint64_t baseline = spawn(false);
  LogCapture logs;
  const auto result = verify(baseline, 0, 100ms);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "tun_iface_not_up(device=quelt_tun)");
  EXPECT_TRUE(logs.find("/configs 请求失败").empty());
  const auto warned = logs.find("回退按名探测");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_TRUE(
      warned[0].message.starts_with("[mihomo] TUN 校验:引擎未回报 tun 状态(/configs 无响应 "));
  EXPECT_TRUE(warned[0].message.ends_with(" 次, api_port=0),回退按名探测 quelt_tun"));
}

// Exit code 1 right after the start. With the TUN mode flag set, the check must settle the exit
// once: state failed, child cleared, flag reset, one circuit count and one telemetry event.
TEST_F(VerifyTunReady, AnEngineExitingDuringTheCheckIsSettledOnce) {
  EnvGuard code("ENGINE_DOUBLE_EXIT_CODE", "1");
  EnvGuard after("ENGINE_DOUBLE_EXIT_AFTER_MS", "0");
  set_tun_mode_active(true);
  const std::uint64_t baseline = spawn(false);
  // Wait until the child has ended (without reaping it).
  const pid_t pid = [&] {
    auto locked = shared_->lock();
    return locked->child ? locked->child->pid() : -1;
  }();
  for (int i = 0; i < 1500; ++i) {
    siginfo_t info{};
    // WNOWAIT waits for the exit without reaping, leaving the status for `verify` to collect.
    if (::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) break;
    std::this_thread::sleep_for(10ms);
  }
  LogCapture logs;
  const auto result = verify(baseline, params_.api_port);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "process_exited(exit_code=1)");
  EXPECT_EQ(shared_->lock()->state, EngineState::failed(AdapterError::process_died(1)));
  EXPECT_EQ(debug_text(shared_->lock()->state), "Error(ProcessDied { exit_code: 1 })");
  EXPECT_FALSE(shared_->lock()->child.has_value());
  EXPECT_FALSE(tun_mode_active());
  EXPECT_EQ(circuit_.snapshot().count, 1u);
  EXPECT_EQ(telemetry_.events().size(), 1u);
  EXPECT_TRUE(logs.contains("[mihomo] TUN 校验期间进程退出: exit_code=1 state_pre=Starting"));
}

// With nothing spawned the state is still Idle and no child is held, so the check reports the
// process gone.
TEST_F(VerifyTunReady, NoChildHandleMeansTheProcessIsGone) {
  const auto result = verify(0, 0);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "process_gone(state=Idle)");
}

// Covers the helper-log source, where a launch record stands in for a child handle. The seam never
// finds an interface, and port 0 means the engine is never asked.
TEST(VerifyTunReadyHelperLog, RootEngineOutputAndLiveness) {
  EngineTestContext env;
  env.context().timings.tun_check_poll = 20ms;
  env.context().timings.tun_iface_min_wait = 20ms;
  testing::TempDir dir;
  TunCheckSeams seams;
  seams.interface_index = [](std::string_view) { return std::nullopt; };
  struct Row {
    std::string name;
    std::string log;
    RootEngineLaunch root;
    std::string failure;
  };
  testing::EngineStandIn engine(dir.path());
  ASSERT_TRUE(engine.started());
  const RootEngineLaunch alive = *observe_root_launch(engine.pid());
  // CRLF lines come back trimmed. A root PID of 0, or a start time one tick off the observed one,
  // counts as gone. A live engine without a port fails on the interface wait and carries the retry
  // hint.
  const std::vector<Row> rows = {
      {"failure line in the helper log", "[helper] start\r\nstart tun listening error: busy\r\n",
       alive, "engine_tun_error: start tun listening error: busy"},
      {"root PID 0 is gone", "", {}, "process_gone(pid=0)"},
      {"a reused PID is gone", "",
       RootEngineLaunch{.pid = alive.pid, .start_ticks = alive.start_ticks + 1},
       "process_gone(pid=" + std::to_string(alive.pid) + ")"},
      {"alive, no control port: the interface decides", "msg=\"[retrying] no device\"\n", alive,
       "tun_iface_not_up(device=quelt_tun, engine_hint=[retrying] no device)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row rewrites the log, so no earlier row's lines are scanned.
    testing::write_text_file(dir / "helper.log", row.log);
    const auto result = verify_tun_ready(
        env.context(),
        HelperLogSource{.log = dir / "helper.log", .root = row.root, .engine_dir = dir.path()},
        "mihomo", 50ms, 0, seams);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), row.failure);
  }
}

TEST(WaitTunIfaceUp, ANameWithANulIsRefused) {
  LogCapture logs;
  // The view is 5 bytes with a NUL inside; the name is refused and the refusal logged instead of
  // being cut at the NUL.
  EXPECT_FALSE(wait_tun_iface_up(std::string_view("tun\0x", 5), 10ms, 10ms));
  EXPECT_TRUE(logs.contains("iface_name 含空字节无法转 CString"));
}

TEST(WaitTunIfaceUp, LoopbackExistsOnEveryMachine) {
  EXPECT_TRUE(wait_tun_iface_up("lo", 10ms, 10ms));
}

TEST(WaitTunIfaceUp, AStopEndsTheWaitAtItsNextPoll) {
  std::stop_source stop;
  int looks = 0;
  // The seam requests a stop on its second look. With a one-hour limit, only the stop can end the
  // wait, and looks == 2 shows it ended at that poll.
  const TunCheckSeams seams{.interface_index = [&](std::string_view) -> std::optional<unsigned> {
    if (++looks == 2) stop.request_stop();
    return std::nullopt;
  }};
  EXPECT_FALSE(wait_tun_iface_up("quelt-absent", 1h, 10ms, seams, stop.get_token()));
  EXPECT_EQ(looks, 2);
}

}  // namespace
}  // namespace quelt::engine
