/*
 * Tests the engine start progress record and its telemetry trail. record_engine_start_step stores
 * the step id. Once telemetry is initialized, it also sets the engine_start.last_step tag and adds
 * a breadcrumb. finish_engine_start_progress clears in_progress, moves to step 13 and adds a
 * closing breadcrumb with the elapsed time. Recorder keeps every envelope in a shared vector, so
 * scope_snapshot can read tags and breadcrumbs back from a probe event.
 */
#include "core/lifecycle/engine_start_progress.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/lifecycle/engine_start_step.h"
#include "log/telemetry.h"
#include "platform/json.h"

namespace quelt {
namespace {

// A transport whose envelopes are kept in the shared sink in memory; flush always reports success.
class Recorder final : public sentry::Transport {
 public:
  explicit Recorder(std::shared_ptr<std::vector<std::string>> sink) : sink_(std::move(sink)) {}
  void send_envelope(std::string envelope) override { sink_->push_back(std::move(envelope)); }
  bool flush(std::chrono::milliseconds) override { return true; }
  void shutdown(std::chrono::milliseconds) override {}

 private:
  std::shared_ptr<std::vector<std::string>> sink_;
};

class EngineStartProgressTest : public ::testing::Test {
 protected:
  void start_telemetry() {
    // The transport factory hands the client a Recorder that shares envelopes_.
    ASSERT_TRUE(init_telemetry(telemetry_, "http://key@127.0.0.1:9/1",
                               {.app_id = "cli.linux.brenmor", .version = "0.1.0"},
                               [sink = envelopes_](const sentry::ClientOptions&) {
                                 return std::make_unique<Recorder>(sink);
                               }));
  }

  // Tags and breadcrumbs as an event captured now carries them.
  json::Value scope_snapshot() {
    telemetry_.capture_message("probe", sentry::Level::Error);
    const std::string& envelope = envelopes_->back();
    // Searching back from size-2 skips a trailing newline, so the text after the last line break
    // is the event's JSON.
    auto payload = json::parse(envelope.substr(envelope.rfind('\n', envelope.size() - 2) + 1));
    EXPECT_TRUE(payload);
    return payload ? *payload : json::Value();
  }

  EngineStartProgress progress_;
  std::shared_ptr<std::vector<std::string>> envelopes_ =
      std::make_shared<std::vector<std::string>>();
  TelemetryGuard telemetry_;
};

TEST(EngineStartStep, NamesEveryIdAndUnknownAbove) {
  // Ids 1 to 13 are named, 13 being complete; 0 reads as (none) and anything above 13 as
  // (unknown).
  EXPECT_EQ(engine_start_step_name(0), "(none)");
  EXPECT_EQ(engine_start_step_name(7), "acquire_write_lock");
  EXPECT_EQ(engine_start_step_name(EngineStartStep::WaitClashApiReady), "wait_clash_api_ready");
  EXPECT_EQ(engine_start_step_name(13), "complete");
  EXPECT_EQ(engine_start_step_name(14), "(unknown)");
}

TEST_F(EngineStartProgressTest, StepsLeaveATagAndABreadcrumb) {
  start_telemetry();
  record_engine_start_step(7, progress_, telemetry_);
  // An id above 13 is still stored, and its breadcrumb shows it as 14/13.
  record_engine_start_step(14, progress_, telemetry_);
  EXPECT_EQ(progress_.step_id.load(), 14u);

  const json::Value event = scope_snapshot();
  EXPECT_EQ(event["tags"]["engine_start.last_step"], "(unknown)");
  const json::Value crumbs = event["breadcrumbs"]["values"];
  ASSERT_EQ(crumbs.size(), 2u);
  EXPECT_EQ(crumbs[0]["message"], "step 7/13: acquire_write_lock");
  EXPECT_EQ(crumbs[0]["category"], "engine_start");
  EXPECT_EQ(crumbs[0]["type"], "default");
  EXPECT_EQ(crumbs[0]["level"], "info");
  EXPECT_EQ(crumbs[1]["message"], "step 14/13: (unknown)");
}

TEST_F(EngineStartProgressTest, AFailedFinishEndsWithCompleteAndAWarning) {
  start_telemetry();
  progress_.in_progress.store(true);
  progress_.start_ms.store(1'000);
  // Elapsed is 3500 - 1000 = 2500 ms; a failed finish adds its closing crumb at warning level
  // after the step 13 crumb.
  finish_engine_start_progress(false, progress_, telemetry_, 3'500);

  EXPECT_FALSE(progress_.in_progress.load());
  EXPECT_EQ(progress_.step_id.load(), 13u);
  const json::Value event = scope_snapshot();
  EXPECT_EQ(event["tags"]["engine_start.last_step"], "complete");
  const json::Value crumbs = event["breadcrumbs"]["values"];
  ASSERT_EQ(crumbs.size(), 2u);
  EXPECT_EQ(crumbs[0]["message"], "step 13/13: complete");
  EXPECT_EQ(crumbs[1]["message"], "complete success=false elapsed_ms=2500");
  EXPECT_EQ(crumbs[1]["level"], "warning");

  // A clock behind the start counts as no time at all.
  progress_.start_ms.store(9'000);
  finish_engine_start_progress(true, progress_, telemetry_, 3'500);
  const json::Value later = scope_snapshot();
  EXPECT_EQ(later["breadcrumbs"]["values"].back()["message"], "complete success=true elapsed_ms=0");
  EXPECT_EQ(later["breadcrumbs"]["values"].back()["level"], "info");
}

// Telemetry is never initialized here, so only the record changes and no envelope is sent.
TEST_F(EngineStartProgressTest, WithoutTelemetryOnlyTheRecordChanges) {
  progress_.in_progress.store(true);
  record_engine_start_step(5, progress_, telemetry_);
  EXPECT_EQ(progress_.step_id.load(), 5u);
  finish_engine_start_progress(true, progress_, telemetry_, 10);
  EXPECT_FALSE(progress_.in_progress.load());
  EXPECT_EQ(progress_.step_id.load(), 13u);
  EXPECT_TRUE(envelopes_->empty());
}

TEST_F(EngineStartProgressTest, UnwindingOutOfAStartOnlyClearsTheFlag) {
  start_telemetry();
  progress_.in_progress.store(true);
  record_engine_start_step(4, progress_, telemetry_);
  try {
    // The destructor runs finish_engine_start_progress during stack unwinding.
    struct Finish {
      EngineStartProgress& progress;
      TelemetryGuard& telemetry;
      ~Finish() { finish_engine_start_progress(true, progress, telemetry, 10); }
    } finish{progress_, telemetry_};
    throw std::runtime_error("start failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(progress_.in_progress.load());
  // While unwinding, the finish only clears the flag: the step stays at 4, and its breadcrumb is
  // the only one, with no closing crumb.
  EXPECT_EQ(progress_.step_id.load(), 4u);
  EXPECT_EQ(scope_snapshot()["breadcrumbs"]["values"].size(), 1u);
}

}  // namespace
}  // namespace quelt
