/*
 * Tests crash reporting: helpers that trim a log tail, explain exit codes and redact lines, and
 * report_engine_crash, which counts the crash in the circuit and, once telemetry has started,
 * captures an error event with tags, extras and a breadcrumb. The fixture builds crashes with a
 * fixed engine name, uptime and prior state, and drives the circuit from a fixed clock.
 * TelemetryRecorder stores captured events and the current scope so the tests can read back
 * exactly what was sent. The tests show that exit 0 is reported but not counted and that the
 * circuit counts even when telemetry never started.
 */
#include "engine/crash_report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/crash_circuit.h"
#include "support/telemetry_recorder.h"

namespace quelt::engine {
namespace {

using quelt::testing::TelemetryRecorder;

TEST(TailLines, KeepsTheNewestLinesOldestFirst) {
  const std::deque<std::string> five = {"a", "b", "c", "d", "e"};
  // tail_lines keeps the last n lines in their original order; an n above the size returns all of
  // them, and n of 0 or empty input returns none.
  EXPECT_EQ(tail_lines(five, 3), (std::vector<std::string>{"c", "d", "e"}));
  EXPECT_EQ(tail_lines(five, 10), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(tail_lines(five, 0), std::vector<std::string>{});
  EXPECT_EQ(tail_lines({}, 200), std::vector<std::string>{});
}

TEST(ExitCodeMeaning, OnlyOneAndTwoHaveAMeaning) {
  EXPECT_EQ(exit_code_meaning(1),
            "exit=1 (常见: AV TerminateProcess / Quelt kill / Go os.Exit(1))");
  EXPECT_EQ(exit_code_meaning(2), "exit=2 (Go panic 默认退出码)");
  // Only codes 1 and 2 carry an explanation; 0, negative and any other code give nullopt.
  for (std::int32_t code : {-1, 0, 3, 137}) EXPECT_EQ(exit_code_meaning(code), std::nullopt);
}

// The token values and the email address must vanish while the scheme and host stay readable, and
// a line with nothing to redact comes back unchanged.
TEST(TelemetrySafeLine, RedactsAddressesUrlsAndCredentials) {
  const std::string line = telemetry_safe_line(
      "dial https://panel.example/api/v1/client/subscribe?token=s3cret failed for "
      "bob@example.com, retry with token=t0ken");
  EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
  EXPECT_EQ(line.find("bob@example.com"), std::string::npos) << line;
  EXPECT_EQ(line.find("t0ken"), std::string::npos) << line;
  EXPECT_NE(line.find("dial https://panel.example/"), std::string::npos) << line;
  EXPECT_EQ(telemetry_safe_line("plain engine line"), "plain engine line");
}

class CrashReportTest : public ::testing::Test {
 protected:
  EngineCrash crash(std::int32_t code, std::vector<std::string> tail = {}) {
    return {.engine = "mihomo",
            .exit_code = code,
            .uptime_secs = 12,
            .state_pre = "Running",
            .tail = std::move(tail)};
  }

  std::uint64_t now_ = 1'700'000'000;
  // now_ is declared before circuit_, so it is initialized first; the clock reads it through the
  // captured this on each call.
  CrashCircuit circuit_{[this] { return now_; }};
  // Events are only captured after start(); each report receives the recorder's guard.
  TelemetryRecorder telemetry_;
};

TEST_F(CrashReportTest, SetsTagsExtrasBreadcrumbAndCapturesTheEvent) {
  telemetry_.start();
  report_engine_crash(crash(1, {"first line", "login bob@example.com"}), circuit_,
                      telemetry_.guard());

  const std::vector<json::Value> events = telemetry_.events();
  ASSERT_EQ(events.size(), 1u);
  const json::Value& event = events[0];
  EXPECT_EQ(event["message"], "[mihomo] 进程异常退出");
  EXPECT_EQ(event["level"], "error");
  EXPECT_EQ(event["tags"]["engine.running"], "false");
  EXPECT_EQ(event["tags"]["engine.last_crash_type"], "mihomo");
  EXPECT_EQ(event["tags"]["engine.last_crash_state_pre"], "Running");
  EXPECT_EQ(event["extra"]["engine.last_crash_exit_code"], 1);
  EXPECT_EQ(event["extra"]["engine.last_crash_uptime_secs"], 12);
  // The tail extra joins the lines with newlines after passing each through telemetry_safe_line,
  // so the first line is unchanged and the second loses its address.
  EXPECT_EQ(event["extra"]["engine.last_crash_tail"],
            "first line\n" + telemetry_safe_line("login bob@example.com"));
  EXPECT_EQ(event["extra"]["engine.last_crash_exit_meaning"],
            "exit=1 (常见: AV TerminateProcess / Quelt kill / Go os.Exit(1))");
  const json::Value& crumbs = event["breadcrumbs"]["values"];
  ASSERT_EQ(crumbs.size(), 1u);
  EXPECT_EQ(crumbs[0]["type"], "default");
  EXPECT_EQ(crumbs[0]["category"], "engine");
  EXPECT_EQ(crumbs[0]["level"], "error");
  // tail_lines=2 is the number of tail lines passed in, not the number of lines in the breadcrumb.
  EXPECT_EQ(crumbs[0]["message"],
            "crash type=mihomo exit=1 uptime=12s state_pre=Running tail_lines=2");
  // The same call that reports also records the crash in the circuit.
  EXPECT_EQ(circuit_.snapshot().count, 1u);
}

TEST_F(CrashReportTest, CodeWithoutMeaningKeepsTheEarlierMeaning) {
  telemetry_.start();
  report_engine_crash(crash(2), circuit_, telemetry_.guard());
  report_engine_crash(crash(-1), circuit_, telemetry_.guard());
  const json::Value event = telemetry_.events().back();
  EXPECT_EQ(event["extra"]["engine.last_crash_exit_code"], -1);
  // Code -1 has no meaning, so the meaning extra still holds the one set by the earlier exit 2,
  // while the exit code extra is overwritten to -1.
  EXPECT_EQ(event["extra"]["engine.last_crash_exit_meaning"], "exit=2 (Go panic 默认退出码)");
  // An empty tail becomes an empty string.
  EXPECT_EQ(event["extra"]["engine.last_crash_tail"], "");
  EXPECT_EQ(event["breadcrumbs"]["values"].back()["message"],
            "crash type=mihomo exit=-1 uptime=12s state_pre=Running tail_lines=0");
  EXPECT_EQ(circuit_.snapshot().count, 2u);
}

TEST_F(CrashReportTest, CleanExitIsReportedButNotCounted) {
  telemetry_.start();
  report_engine_crash(crash(0), circuit_, telemetry_.guard());
  EXPECT_EQ(telemetry_.events().size(), 1u);
  // Exit 0 still produces an event but leaves the circuit in its default state.
  EXPECT_EQ(circuit_.snapshot(), CrashCircuitState{});
}

TEST_F(CrashReportTest, WithoutTelemetryTheCircuitStillCounts) {
  // Telemetry was never started: no event is captured, yet the crash is counted.
  report_engine_crash(crash(1), circuit_, telemetry_.guard());
  EXPECT_TRUE(telemetry_.events().empty());
  EXPECT_EQ(circuit_.snapshot().count, 1u);
}

TEST_F(CrashReportTest, TailBreadcrumbsAreTheLastTenRedactedLines) {
  telemetry_.start();
  std::vector<std::string> tail;
  for (int i = 1; i <= 12; ++i) tail.push_back("line " + std::to_string(i));
  tail.back() = "GET /api?token=abc123 rejected";
  add_tail_breadcrumbs("mihomo", tail, telemetry_.guard());
  // The breadcrumbs are read from the recorder's scope rather than from an event.
  const json::Value crumbs = telemetry_.scope_snapshot()["breadcrumbs"]["values"];
  ASSERT_EQ(crumbs.size(), 10u);
  EXPECT_EQ(crumbs[0]["message"], "line 3");
  EXPECT_EQ(crumbs[0]["category"], "mihomo.tail");
  EXPECT_EQ(crumbs[0]["level"], "warning");
  EXPECT_EQ(crumbs[0]["type"], "default");
  EXPECT_EQ(crumbs[9]["message"], telemetry_safe_line("GET /api?token=abc123 rejected"));
  EXPECT_EQ(crumbs[9]["message"].get<std::string>().find("abc123"), std::string::npos);
}

}  // namespace
}  // namespace quelt::engine
