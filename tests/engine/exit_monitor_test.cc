/*
 * Tests spawn_exit_monitor, the task that waits for the engine child held in SharedEngine to end
 * and then updates the state, the crash circuit and telemetry. The fixture places a shell child
 * into the shared state under start generation kGeneration. It fakes the monotonic clock to set
 * the reported uptime and fixes the wall clock the CrashCircuit reads, then runs a monitor to
 * completion. Tests then inspect the state, whether the child handle remains, the log lines, the
 * circuit count and the recorded telemetry events.
 */
#include "engine/exit_monitor.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <string>
#include <vector>

#include "engine/crash_report.h"
#include "engine/engine_context.h"
#include "engine/tun_mode_flag.h"
#include "support/log_capture.h"
#include "support/telemetry_recorder.h"

namespace quelt::engine {
namespace {

using namespace std::chrono_literals;
using quelt::testing::LogCapture;
using quelt::testing::TelemetryRecorder;

// A monitor given any other generation counts as belonging to an older start.
constexpr std::uint64_t kGeneration = 7;
const std::string kMeaningOfOne = "exit=1 (常见: AV TerminateProcess / Quelt kill / Go os.Exit(1))";

class ExitMonitorTest : public ::testing::Test {
 protected:
  ExitMonitorTest() {
    // A 1ms poll lets the monitor see the child's exit almost at once.
    context_.timings.exit_monitor_poll = 1ms;
    // The first reading is the engine's start; every later one is `uptime_` on.
    context_.clocks.monotonic_now = [this] {
      const auto base = std::chrono::steady_clock::time_point{};
      return readings_++ == 0 ? base : base + uptime_;
    };
  }

  // Puts a child running `script` into the shared state as start kGeneration.
  void hold_child(const std::string& script, EngineState state,
                  std::vector<std::string> output = {}) {
    auto child = process::spawn({"/bin/sh", "-c", script});
    ASSERT_TRUE(child) << child.error().message();
    auto locked = shared_->lock();
    locked->child = std::move(*child);
    locked->state = std::move(state);
    locked->start_generation = kGeneration;
    // These lines become the output tail that a crash report carries.
    for (std::string& line : output) locked->output.append(std::move(line));
  }

  // Runs a monitor of `generation` to its end.
  void monitor(TelemetryGuard& telemetry, std::uint64_t generation = kGeneration) {
    runtime::Task<void> task =
        spawn_exit_monitor(context_, shared_, generation, {&circuit_, &telemetry});
    // wait_for caps the wait at 60s, so a monitor that never ends fails the test instead of
    // blocking it. join then surfaces the task's own result.
    ASSERT_TRUE(task.wait_for(60s));
    ASSERT_TRUE(task.join());
  }

  EngineState state() { return shared_->lock()->state; }
  bool holds_child() { return shared_->lock()->child.has_value(); }

  runtime::Runtime runtime_;
  geodata::GeoAssetEnsurer geo_;
  EngineContext context_{.runtime = runtime_, .geo = geo_};
  std::atomic<int> readings_{0};
  std::chrono::seconds uptime_{0};
  std::uint64_t wall_ = 1'700'000'000;
  // The circuit reads wall time from wall_, which stays fixed during the tests.
  CrashCircuit circuit_{[this] { return wall_; }};
  SharedEngineRef shared_ = std::make_shared<SharedEngine>();
};

TEST_F(ExitMonitorTest, EndsOfTheChildMoveTheStateAndReportCrashes) {
  struct Row {
    std::string name;
    std::string script;
    EngineState before;
    std::chrono::seconds uptime;
    std::uint32_t earlier_crashes;
    EngineState after;
    std::string exit_line;  // after "[mihomo] 进程退出: "
    bool reported;
    std::uint32_t count_after;
    std::optional<std::string> meaning;
  };
  // An exit outside Stopping is reported as a crash, and the state becomes Failed with ProcessDied
  // carrying the code; a signal death gives -1. Exit 1 and the signal death raise the count by
  // one, while a clean exit is reported but leaves the count unchanged. After a 120s run the count
  // ends at 0 despite four earlier crashes. An exit while Stopping ends Idle with no report.
  const Row rows[] = {
      {"crash with exit 1", "exit 1", EngineState::running(), 0s, 0,
       EngineState::failed(AdapterError::process_died(1)), "code=1 uptime=0s state_pre=Running",
       true, 1, kMeaningOfOne},
      {"killed by a signal", "kill -9 $$", EngineState::running(), 5s, 1,
       EngineState::failed(AdapterError::process_died(-1)), "code=-1 uptime=5s state_pre=Running",
       true, 2, std::nullopt},
      {"clean exit outside a stop", "exit 0", EngineState::starting(), 0s, 1,
       EngineState::failed(AdapterError::process_died(0)), "code=0 uptime=0s state_pre=Starting",
       true, 1, std::nullopt},
      {"long run then exit 1 leaves the circuit at zero", "exit 1", EngineState::running(), 120s, 4,
       EngineState::failed(AdapterError::process_died(1)), "code=1 uptime=120s state_pre=Running",
       true, 0, kMeaningOfOne},
      {"exit while stopping", "exit 0", EngineState::stopping(), 0s, 1, EngineState::idle(),
       "code=0 uptime=0s state_pre=Stopping", false, 1, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    circuit_.reset();
    // The circuit is reset and re-primed for each row, so counts never carry over between rows.
    for (std::uint32_t i = 0; i < row.earlier_crashes; ++i) circuit_.record_crash();
    readings_ = 0;
    uptime_ = row.uptime;
    TelemetryRecorder telemetry;
    telemetry.start();
    hold_child(row.script, row.before);
    LogCapture logs;

    monitor(telemetry.guard());

    EXPECT_EQ(debug_text(state()), debug_text(row.after));
    EXPECT_FALSE(holds_child());
    EXPECT_TRUE(
        logs.contains("INFO proxy_engine::crash_circuit: [mihomo] 进程退出: " + row.exit_line));
    EXPECT_EQ(circuit_.snapshot().count, row.count_after);
    const std::vector<json::Value> events = telemetry.events();
    ASSERT_EQ(events.size(), row.reported ? 1u : 0u);
    if (!row.reported) {
      EXPECT_FALSE(telemetry.scope_snapshot().contains("breadcrumbs"));
      continue;
    }
    EXPECT_EQ(events[0]["message"], "[mihomo] 进程异常退出");
    EXPECT_EQ(events[0]["tags"]["engine.last_crash_state_pre"],
              row.exit_line.substr(row.exit_line.find("state_pre=") + 10));
    EXPECT_EQ(events[0]["extra"]["engine.last_crash_uptime_secs"], row.uptime.count());
    if (row.meaning) {
      EXPECT_EQ(events[0]["extra"]["engine.last_crash_exit_meaning"], *row.meaning);
    } else {
      EXPECT_FALSE(events[0]["extra"].contains("engine.last_crash_exit_meaning"));
    }
  }
}

TEST_F(ExitMonitorTest, CrashCarriesTheOutputTailAndItsLastTenLinesAsBreadcrumbs) {
  TelemetryRecorder telemetry;
  telemetry.start();
  std::vector<std::string> output;
  for (int i = 1; i <= 12; ++i) output.push_back("engine line " + std::to_string(i));
  hold_child("exit 2", EngineState::running(), output);

  monitor(telemetry.guard());

  const json::Value event = telemetry.events().at(0);
  std::string tail_text;
  for (const std::string& line : output) tail_text += (tail_text.empty() ? "" : "\n") + line;
  EXPECT_EQ(event["extra"]["engine.last_crash_tail"], tail_text);
  EXPECT_EQ(event["extra"]["engine.last_crash_exit_code"], 2);
  const json::Value& crumbs = event["breadcrumbs"]["values"];
  ASSERT_EQ(crumbs.size(), 11u);
  EXPECT_EQ(crumbs[0]["message"], "engine line 3");
  EXPECT_EQ(crumbs[0]["category"], "mihomo.tail");
  EXPECT_EQ(crumbs[9]["message"], "engine line 12");
  EXPECT_EQ(crumbs[10]["message"],
            "crash type=mihomo exit=2 uptime=0s state_pre=Running tail_lines=12");
}

TEST_F(ExitMonitorTest, EmptyOutputGivesAnEmptyTailAndNoTailBreadcrumbs) {
  TelemetryRecorder telemetry;
  telemetry.start();
  hold_child("exit 1", EngineState::running());
  monitor(telemetry.guard());
  const json::Value event = telemetry.events().at(0);
  EXPECT_EQ(event["extra"]["engine.last_crash_tail"], "");
  // With no output, the only breadcrumb is the summary, reporting tail_lines=0.
  ASSERT_EQ(event["breadcrumbs"]["values"].size(), 1u);
  EXPECT_EQ(event["breadcrumbs"]["values"][0]["message"],
            "crash type=mihomo exit=1 uptime=0s state_pre=Running tail_lines=0");
}

TEST_F(ExitMonitorTest, MonitorOfAnOlderStartLeavesEverythingAlone) {
  TelemetryRecorder telemetry;
  telemetry.start();
  hold_child("exit 1", EngineState::running());
  LogCapture logs;
  // The monitor's generation is one below the held one, so it leaves the state, the child, the
  // logs and the telemetry untouched.
  monitor(telemetry.guard(), kGeneration - 1);
  EXPECT_EQ(state(), EngineState::running());
  EXPECT_TRUE(holds_child());
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_TRUE(telemetry.events().empty());
}

TEST_F(ExitMonitorTest, MonitorEndsQuietlyOnceTheChildHandleIsGone) {
  TelemetryRecorder telemetry;
  hold_child("exit 1", EngineState::stopping());
  shared_->lock()->child.reset();  // a stop took it
  LogCapture logs;
  monitor(telemetry.guard());
  // With the handle gone, the monitor ends without logging and without changing the state.
  EXPECT_EQ(state(), EngineState::stopping());
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(ExitMonitorTest, TheEndOfATunEngineClearsTheTunFlag) {
  // The TUN flag is cleared only when the shared state says TUN was started; otherwise the preset
  // true remains.
  for (const bool tun_started : {true, false}) {
    SCOPED_TRACE(tun_started);
    TelemetryRecorder telemetry;
    hold_child("exit 0", EngineState::stopping());
    shared_->lock()->tun_started = tun_started;
    set_tun_mode_active(true);
    monitor(telemetry.guard());
    EXPECT_EQ(tun_mode_active(), !tun_started);
  }
  // The flag is restored to false so it does not carry into other tests.
  set_tun_mode_active(false);
}

TEST_F(ExitMonitorTest, FailedExitQuestionCountsAsACrashWithoutCode) {
  TelemetryRecorder telemetry;
  telemetry.start();
  hold_child("exit 1", EngineState::running());
  // Reaped behind the handle's back: asking about it now fails.
  const pid_t pid = shared_->lock()->child->pid();
  // Reaping the child directly makes the handle's later try_wait fail. The monitor treats that
  // failure as a crash of kind Other with the error text as detail, counts it in the circuit, and
  // reports exit code -1.
  ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
  LogCapture logs;

  monitor(telemetry.guard());

  const EngineState after = state();
  ASSERT_TRUE(after.is_error());
  EXPECT_EQ(after.error.kind, AdapterError::Kind::Other);
  EXPECT_FALSE(after.error.detail.empty());
  EXPECT_FALSE(holds_child());
  EXPECT_TRUE(logs.contains("ERROR proxy_engine::crash_circuit: [mihomo] try_wait 错误: " +
                            after.error.detail + " uptime=0s state_pre=Running"));
  EXPECT_EQ(circuit_.snapshot().count, 1u);
  EXPECT_EQ(telemetry.events().at(0)["extra"]["engine.last_crash_exit_code"], -1);
}

}  // namespace
}  // namespace quelt::engine
