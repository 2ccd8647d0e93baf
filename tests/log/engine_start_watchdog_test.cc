/*
 * Exercises the engine-start watchdog against a clock that always reads kNow. The fixture can
 * start telemetry with a transport factory that returns a RecordingTransport sharing record_. It
 * sets the atomics of an EngineStartProgress as though a start began some milliseconds before
 * kNow. It then drives run_engine_start_watchdog for a set number of ticks, or calls
 * check_engine_start once. A start judged hung gets one ERROR log line and, when telemetry runs,
 * one error event, and its in_progress flag is cleared so later ticks stay quiet.
 */
#include "log/engine_start_watchdog.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "log/log_test_support.h"
#include "support/log_capture.h"

namespace quelt {
namespace {

// Every start time is placed relative to this value, so elapsed times come out exact:
// begin_start(80'000, ...) yields elapsed_ms=80000.
constexpr std::uint64_t kNow = 1'715'000'000'000;

class EngineStartWatchdogTest : public ::testing::Test {
 protected:
  void start_telemetry() {
    ASSERT_TRUE(
        init_telemetry(telemetry_, "http://key@127.0.0.1:9/1",
                       {.app_id = "cli.linux.brenmor", .version = "0.1.0", .platform = "cli"},
                       [record = record_](const sentry::ClientOptions&) {
                         // The lambda holds its own copy of the shared record, so every transport
                         // the client creates appends to the same record the test reads.
                         return std::make_unique<testing::RecordingTransport>(record);
                       }));
  }

  // Stores start_ms as kNow minus ms_ago; with the clock held at kNow, the watchdog sees exactly
  // ms_ago elapsed.
  void begin_start(std::uint64_t ms_ago, std::uint32_t step) {
    progress_.in_progress.store(true);
    progress_.start_ms.store(kNow - ms_ago);
    progress_.step_id.store(step);
  }

  // Runs the watchdog loop for `ticks` ticks of a clock standing at kNow.
  void run_ticks(int ticks) {
    // left-- > 0 answers true `ticks` times, then false: with 3 it gives true, true, true, false,
    // and the false ends the loop.
    int left = ticks;
    run_engine_start_watchdog(
        progress_, telemetry_, [&] { return left-- > 0; }, [] { return kNow; });
  }

  std::vector<json::Value> payloads() const {
    std::vector<json::Value> out;
    for (const auto& e : record_->envelopes()) out.push_back(testing::envelope_payload(e));
    return out;
  }

  EngineStartProgress progress_;
  std::shared_ptr<testing::EnvelopeRecord> record_ = std::make_shared<testing::EnvelopeRecord>();
  // Left uninitialized unless start_telemetry() runs, which is how the second test reaches the
  // path without telemetry.
  TelemetryGuard telemetry_;
};

TEST_F(EngineStartWatchdogTest, ReportsAHungStartOnceWithItsStep) {
  start_telemetry();
  testing::LogCapture log;
  begin_start(80'000, 11);
  // Three ticks but only one report, because the first report clears in_progress.
  run_ticks(3);

  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "ERROR proxy_log::watchdog: [telemetry/watchdog] engine_start 卡死 "
                             "elapsed_ms=80000 step_id=11 step_name=wait_clash_api_ready"});
  const auto events = payloads();
  ASSERT_EQ(events.size(), 1u);
  // The 80000 ms elapsed appear in the message as whole seconds, >80s.
  EXPECT_EQ(events[0]["message"], "engine_start hung >80s at step=wait_clash_api_ready");
  EXPECT_EQ(events[0]["level"], "error");
  EXPECT_EQ(events[0]["tags"]["engine_start.hung"], "true");
  EXPECT_EQ(events[0]["tags"]["engine_start.last_step"], "wait_clash_api_ready");
  EXPECT_EQ(events[0]["extra"],
            json::Value({{"engine_start.elapsed_ms", 80000}, {"engine_start.step_id", 11}}));
  EXPECT_FALSE(progress_.in_progress.load());

  // The report's scope is gone again.
  telemetry_.capture_message("later", sentry::Level::Error);
  // The hung tags and extras are gone from a later event.
  EXPECT_FALSE(payloads().back()["tags"].contains("engine_start.hung"));
  EXPECT_FALSE(payloads().back().contains("extra"));

  // A second hung start is reported on its own.
  begin_start(90'000, 99);
  // Step 99 has no name, so the message shows (unknown); one tick is enough to report it.
  run_ticks(1);
  EXPECT_EQ(payloads().back()["message"], "engine_start hung >90s at step=(unknown)");
}

TEST_F(EngineStartWatchdogTest, WithoutTelemetryOnlyTheLineIsWritten) {
  testing::LogCapture log;
  begin_start(75'000, 2);
  EXPECT_TRUE(check_engine_start(progress_, kNow, telemetry_));
  EXPECT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(record_->envelopes().empty());
  EXPECT_FALSE(progress_.in_progress.load());
}

// Each row must return false, write nothing and leave in_progress as stored: 74.999 s is just
// under the threshold, a start after the clock's time must not count as elapsed, and a finished
// start is ignored however old it is.
TEST_F(EngineStartWatchdogTest, LeavesStartsUnderSeventyFiveSecondsAlone) {
  start_telemetry();
  testing::LogCapture log;
  struct Row {
    const char* what;
    bool in_progress;
    std::uint64_t start_ms;
  };
  const Row rows[] = {
      {"running 74.999 s", true, kNow - 74'999},
      {"clock behind the start", true, kNow + 5'000},
      {"finished long ago", false, kNow - 500'000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    progress_.in_progress.store(row.in_progress);
    progress_.start_ms.store(row.start_ms);
    EXPECT_FALSE(check_engine_start(progress_, kNow, telemetry_));
    EXPECT_EQ(progress_.in_progress.load(), row.in_progress);
  }
  EXPECT_TRUE(log.lines().empty());
  EXPECT_TRUE(record_->envelopes().empty());
}

}  // namespace
}  // namespace quelt
