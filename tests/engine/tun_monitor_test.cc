#include "engine/tun_monitor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine_context.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace quelt::engine {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;

class TunMonitorTest : public ::testing::Test {
 protected:
  TunMonitorTest() { context_.timings.tun_monitor_period = 5ms; }
  ~TunMonitorTest() override {
    if (root_) {
      (void)root_->kill(SIGKILL);
      (void)root_->wait();
    }
  }

  // A process standing in for the root engine.
  std::int32_t start_root() {
    auto child = process::spawn({"/bin/sleep", "600"});
    EXPECT_TRUE(child) << child.error().message();
    root_.emplace(std::move(*child));
    return root_->pid();
  }
  void end_root() {
    ASSERT_TRUE(root_->kill(SIGKILL));
    ASSERT_TRUE(root_->wait());  // reaped: signal 0 now fails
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
    for (int i = 0; i < 3000; ++i) {
      if (done(output())) return;
      std::this_thread::sleep_for(5ms);
    }
    FAIL() << "the monitor never produced the expected output";
  }
  void await_line(const std::string& line) {
    await([&](const auto& lines) { return std::ranges::count(lines, line) > 0; });
  }

  void set_state(EngineState state, std::int32_t pid) {
    auto locked = shared_->lock();
    locked->state = std::move(state);
    locked->root_pid = static_cast<std::uint32_t>(pid);
  }

  runtime::Runtime runtime_;
  geodata::GeoAssetEnsurer geo_;
  EngineContext context_{.runtime = runtime_, .geo = geo_};
  testing::TempDir dir_;
  std::filesystem::path log_ = dir_ / "mihomo-tun.log";
  SharedEngineRef shared_ = std::make_shared<SharedEngine>();
  std::optional<process::Child> root_;
};

TEST_F(TunMonitorTest, FollowsCompleteLinesOnceAndRereadsAnEmptiedLog) {
  const std::int32_t pid = start_root();
  set_state(EngineState::running(), pid);
  append_log("first line\r\npar");
  auto task = spawn_tun_monitor(context_, shared_, pid, log_);

  // The partial line is read in the same pass as the first line but waits.
  await_line("[TUN] first line");
  EXPECT_EQ(output(), std::vector<std::string>{"[TUN] first line"});

  append_log("tial\n");
  await_line("[TUN] partial");
  EXPECT_EQ(output(), (std::vector<std::string>{"[TUN] first line", "[TUN] partial"}));

  // Emptied and rewritten shorter than the offset: read from its start.
  testing::write_text_file(log_, "new\n");
  await_line("[TUN] new");
  EXPECT_EQ(output(), (std::vector<std::string>{"[TUN] first line", "[TUN] partial", "[TUN] new"}));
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
  const std::vector<Row> rows = {
      {"unexpected end while running", EngineState::running(),
       EngineState::failed(AdapterError::tun_exited("pid=")), true},
      {"end after a stop began", EngineState::stopping(), EngineState::idle(), false},
      {"other states stay", EngineState::starting(), EngineState::starting(), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::int32_t pid = start_root();
    set_state(row.before, pid);
    LogCapture logs;
    auto task = spawn_tun_monitor(context_, shared_, pid, log_);
    end_root();
    ASSERT_TRUE(task.wait_for(30s));
    EngineState expected = row.after;
    if (expected.is_error()) expected.error.detail += std::to_string(pid);
    EXPECT_EQ(shared_->lock()->state, expected);
    EXPECT_FALSE(shared_->lock()->root_pid.has_value());
    EXPECT_EQ(logs.contains("WARN proxy_engine::mihomo: [mihomo] TUN 进程意外退出 pid=" +
                            std::to_string(pid)),
              row.warned);
    root_.reset();
  }
}

TEST_F(TunMonitorTest, APidOutsideTheSignalRangeIsGoneAtTheFirstPass) {
  for (const std::int32_t pid : {0, 1, -5}) {
    SCOPED_TRACE(pid);
    set_state(EngineState::running(), pid < 0 ? 0 : pid);
    auto task = spawn_tun_monitor(context_, shared_, pid, log_);
    ASSERT_TRUE(task.wait_for(30s));
    EXPECT_EQ(shared_->lock()->state,
              EngineState::failed(AdapterError::tun_exited("pid=" + std::to_string(pid))));
  }
}

}  // namespace
}  // namespace quelt::engine
