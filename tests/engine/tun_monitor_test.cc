#include "engine/tun_monitor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine_context.h"
#include "engine/root_engine_record.h"
#include "support/engine_stand_in.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace quelt::engine {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;

class TunMonitorTest : public ::testing::Test {
 protected:
  // A short period keeps the polling waits in these tests fast.
  TunMonitorTest() { context_.timings.tun_monitor_period = 5ms; }

  // A process standing in for the root engine, as its launch is recorded.
  RootEngineLaunch start_root() {
    root_ = std::make_unique<testing::EngineStandIn>(dir_.path());
    EXPECT_TRUE(root_->started());
    // The launch pairs the PID with its start ticks, so a reused PID can be told apart.
    const auto launch = observe_root_launch(root_->pid());
    EXPECT_TRUE(launch);
    EXPECT_TRUE(write_root_launch_record(dir_.path(), *launch));
    return *launch;
  }
  RootEngineWatch watch(const RootEngineLaunch& launch) const {
    return {.launch = launch, .log = log_, .data_dir = dir_.path()};
  }
  void end_root() {
    ASSERT_EQ(::kill(root_->pid(), SIGKILL), 0);
    ASSERT_TRUE(root_->wait_exit());  // reaped
  }

  void append_log(std::string_view bytes) {
    std::ofstream out(log_, std::ios::app | std::ios::binary);
    out << bytes;
  }

  std::vector<std::string> output() {
    auto locked = shared_->lock();
    return {locked->output.output_lines.begin(), locked->output.output_lines.end()};
  }

  // Waits (bounded) until `done` holds for the output.
  void await(const std::function<bool(const std::vector<std::string>&)>& done) {
    // 3000 tries of 5 ms bound the wait at about 15 seconds.
    for (int i = 0; i < 3000; ++i) {
      if (done(output())) return;
      std::this_thread::sleep_for(5ms);
    }
    FAIL() << "the monitor never produced the expected output";
  }
  void await_line(const std::string& line) {
    await([&](const auto& lines) { return std::ranges::count(lines, line) > 0; });
  }

  void set_state(EngineState state, const RootEngineLaunch& launch) {
    auto locked = shared_->lock();
    locked->state = std::move(state);
    locked->root_engine = launch;
  }

  runtime::Runtime runtime_;
  geodata::GeoAssetEnsurer geo_;
  // The context refers to runtime_ and geo_, so those two must be declared first.
  EngineContext context_{.runtime = runtime_, .geo = geo_};
  testing::TempDir dir_;
  std::filesystem::path log_ = dir_ / "mihomo-tun.log";
  SharedEngineRef shared_ = std::make_shared<SharedEngine>();
  std::unique_ptr<testing::EngineStandIn> root_;
};

TEST_F(TunMonitorTest, FollowsCompleteLinesOnceAndRereadsAnEmptiedLog) {
  const RootEngineLaunch launch = start_root();
  set_state(EngineState::running(), launch);
  // "par" has no line feed yet, so the monitor must hold it back.
  append_log("first line\r\npar");
  auto task = spawn_tun_monitor(context_, shared_, watch(launch));

  // The partial line is read in the same pass as the first line but waits.
  await_line("[TUN] first line");
  // Exactly one line proves the unfinished "par" was not emitted.
  EXPECT_EQ(output(), std::vector<std::string>{"[TUN] first line"});

  append_log("tial\n");
  await_line("[TUN] partial");
  EXPECT_EQ(output(), (std::vector<std::string>{"[TUN] first line", "[TUN] partial"}));

  // Emptied and rewritten shorter than the offset: read from its start.
  testing::write_text_file(log_, "new\n");
  await_line("[TUN] new");
  EXPECT_EQ(output(), (std::vector<std::string>{"[TUN] first line", "[TUN] partial", "[TUN] new"}));
  // A count of 3 shows no earlier line was sent twice after the rewrite.
  EXPECT_EQ(shared_->lock()->output.output_line_count, 3u);
  task.abort();
}

TEST_F(TunMonitorTest, TheRootEngineEndingMovesTheState) {
  struct Row {
    std::string name;
    EngineState before;
    EngineState after;
    bool warned;
  };
  // Only an unexpected end while running warns and fails the engine. An end during a stop settles
  // to idle, and a starting engine is left as it is.
  const std::vector<Row> rows = {
      {"unexpected end while running", EngineState::running(),
       EngineState::failed(AdapterError::tun_exited("pid=")), true},
      {"end after a stop began", EngineState::stopping(), EngineState::idle(), false},
      {"other states stay", EngineState::starting(), EngineState::starting(), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const RootEngineLaunch launch = start_root();
    const auto pid = launch.pid;
    set_state(row.before, launch);
    LogCapture logs;
    auto task = spawn_tun_monitor(context_, shared_, watch(launch));
    end_root();
    ASSERT_TRUE(task.wait_for(30s));
    EngineState expected = row.after;
    if (expected.is_error()) expected.error.detail += std::to_string(pid);
    EXPECT_EQ(shared_->lock()->state, expected);
    EXPECT_FALSE(shared_->lock()->root_engine.has_value());
    EXPECT_FALSE(std::filesystem::exists(dir_ / "mihomo-root.launch"));
    EXPECT_EQ(logs.contains("WARN proxy_engine::mihomo: [mihomo] TUN 进程意外退出 pid=" +
                            std::to_string(pid)),
              row.warned);
    root_.reset();
  }
}

TEST_F(TunMonitorTest, ALaunchThatNoLongerNamesItsProcessIsGoneAtTheFirstPass) {
  const RootEngineLaunch alive = start_root();
  // PID 0, PID 1 with start tick 1, and the live PID with the wrong start ticks all fail to match
  // a running process. The monitor must treat each as already ended on its first pass.
  const RootEngineLaunch launches[] = {
      {.pid = 0, .start_ticks = 1},
      {.pid = 1, .start_ticks = 1},
      // The PID now belongs to a process started at another time.
      {.pid = alive.pid, .start_ticks = alive.start_ticks + 1},
  };
  for (const RootEngineLaunch& launch : launches) {
    SCOPED_TRACE(launch.pid);
    set_state(EngineState::running(), launch);
    auto task = spawn_tun_monitor(context_, shared_, watch(launch));
    ASSERT_TRUE(task.wait_for(30s));
    EXPECT_EQ(shared_->lock()->state,
              EngineState::failed(AdapterError::tun_exited("pid=" + std::to_string(launch.pid))));
  }
  EXPECT_TRUE(root_->running());
}

}  // namespace
}  // namespace quelt::engine
