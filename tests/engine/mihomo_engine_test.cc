#include "engine/mihomo_engine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine_context.h"
#include "engine/engine_fixture.h"
#include "engine/engine_stop.h"
#include "platform/process.h"
#include "support/engine_stand_in.h"
#include "support/env_guard.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace quelt::engine {
namespace {

using testing::EnvGuard;
using testing::LogCapture;
using testing_support::EngineDirs;
using testing_support::EngineTestContext;
using testing_support::start_params;

// The PID of the engine the start declared running.
std::uint32_t running_pid(const LogCapture& logs) {
  const auto found = logs.find("[mihomo] ✓ 引擎运行中 PID=");
  if (found.empty()) return 0;
  const std::string& message = found.back().message;
  return static_cast<std::uint32_t>(std::stoul(message.substr(message.find("PID=") + 4)));
}

bool process_gone(std::uint32_t pid) {
  const auto probe = process::signal_pid(pid, 0);
  return !probe && probe.error().kind == process::Error::Kind::NoSuchProcess;
}

std::filesystem::path write_script(const std::filesystem::path& path, const std::string& text) {
  testing::write_text_file(path, text);
  ::chmod(path.c_str(), 0755);
  return path;
}

class MihomoStart : public ::testing::Test {
 protected:
  // An engine left running would outlive the test.
  void TearDown() override { stop_engine_child(env_.context(), engine_.shared()); }

  EngineShared snapshot() {
    auto locked = engine_.shared()->lock();
    EngineShared copy;
    copy.state = locked->state;
    copy.last_start = locked->last_start;
    copy.output.output_lines = locked->output.output_lines;
    has_child_ = locked->child.has_value();
    return copy;
  }

  EngineTestContext env_;
  EngineDirs dirs_;
  MihomoEngine engine_;
  LogCapture logs_;
  bool has_child_ = false;
};

TEST_F(MihomoStart, AnEngineThatExitsAtOnceIsTriedFiveTimes) {
  EnvGuard exit_code("ENGINE_DOUBLE_EXIT_CODE", "1");
  // The life check ends at the engine's exit, so however slowly the machine
  // lets the engine start and quit, the check (not the control API wait)
  // sees every death.
  env_.context().timings.life_check_delay = std::chrono::hours(1);
  const EngineStartParams params = start_params(dirs_);

  const auto result = engine_.start(env_.context(), params);

  ASSERT_FALSE(result.has_value());
  ASSERT_EQ(result.error().kind, EngineError::Kind::StartFailed);
  const std::string& text = result.error().text;
  // The engine's last lines follow the bar; which ones depends on how its
  // two output streams interleave.
  EXPECT_TRUE(text.starts_with("start_retries_exhausted(attempts=5): exit_code=1 | ")) << text;
  EXPECT_EQ(snapshot().state, EngineState::failed(AdapterError::start_failed(text)));
  EXPECT_FALSE(has_child_);

  for (int attempt = 1; attempt <= 5; ++attempt) {
    SCOPED_TRACE(attempt);
    EXPECT_EQ(logs_.find(fmt::format("[mihomo] 启动后未存活 (第 {} 次尝试): exit_code=1", attempt))
                  .size(),
              1u);
    EXPECT_EQ(logs_.find(fmt::format("[mihomo] 第 {} 次重试启动...", attempt)).size(),
              attempt == 1 ? 0u : 1u);
  }
}

// A launch that could not even be spawned spends its attempt: the retry
// after it is said as one after a death is, so every retry the user was
// told of runs, and their numbers leave no gap.
TEST_F(MihomoStart, EachRetryAfterALaunchThatCouldNotBeSpawnedIsSaid) {
  EngineStartParams params = start_params(dirs_);
  params.binary = dirs_.root() / "not-a-program";
  std::filesystem::create_directory(params.binary);
  std::vector<std::string> told;
  env_.context().notice = [&](const std::string& text) { told.push_back(text); };

  const auto result = engine_.start(env_.context(), params);

  ASSERT_FALSE(result.has_value());
  ASSERT_EQ(told.size(), 4u) << ::testing::PrintToString(told);
  for (int retry = 2; retry <= 5; ++retry) {
    SCOPED_TRACE(retry);
    const std::string& line = told[static_cast<std::size_t>(retry - 2)];
    EXPECT_TRUE(line.starts_with("引擎启动失败 (")) << line;
    EXPECT_TRUE(line.ends_with(fmt::format("，第 {}/5 次重试...", retry))) << line;
  }
}

TEST_F(MihomoStart, AControlApiThatNeverComesUpKillsTheEngine) {
  EnvGuard delay("ENGINE_DOUBLE_API_DELAY_MS", "600000");
  env_.context().timings.ready_budget = std::chrono::seconds(2);
  const EngineStartParams params = start_params(dirs_);

  const auto result = engine_.start(env_.context(), params);

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(),
            EngineError::start_failed(fmt::format("Clash API :{} 2s 内未就绪", params.api_port)));
  EXPECT_EQ(snapshot().state, EngineState::failed(AdapterError::start_failed(
                                  fmt::format("Clash API :{} 未就绪", params.api_port))));
  EXPECT_FALSE(has_child_);
  const std::uint32_t pid = running_pid(logs_);
  ASSERT_NE(pid, 0u);
  EXPECT_TRUE(process_gone(pid));
  EXPECT_TRUE(logs_.contains(
      fmt::format("[mihomo] ❌ Clash API :{} 2s 未就绪,判定启动失败 PID={}", params.api_port, pid)));
}

TEST_F(MihomoStart, APortHeldByAnotherProcessFailsTheGate) {
  // The engine listens elsewhere; lsof names 4242 as the mixed port's owner.
  EngineStartParams params = start_params(dirs_);
  params.config_content = testing_support::engine_config(testing::free_port(), params.api_port);
  env_.context().tools.lsof =
      write_script(dirs_.root() / "lsof", fmt::format("#!/bin/sh\n[ \"$3\" = tcp:{} ] && echo 4242 "
                                                      "&& exit 0\nexit 1\n",
                                                      params.mixed_port));

  const auto result = engine_.start(env_.context(), params);

  const std::uint32_t pid = running_pid(logs_);
  ASSERT_NE(pid, 0u);
  const std::string detail = fmt::format(
      "port_owned_by_other(port={}, owner_pids=[4242], engine_pid={})", params.mixed_port, pid);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(),
            EngineError::ports_taken(detail, {{.port = params.mixed_port, .pids = {4242}}}));
  EXPECT_EQ(snapshot().state, EngineState::failed(AdapterError::start_failed(detail)));
  EXPECT_FALSE(has_child_);
  EXPECT_TRUE(process_gone(pid));
  EXPECT_TRUE(logs_.contains("[mihomo] ❌ 假连接闸命中"));
}

TEST_F(MihomoStart, ABindFailureInTheOutputFailsTheGateWhenOwnersAreUnknown) {
  env_.context().tools.lsof.clear();
  const EngineStartParams params = start_params(dirs_);
  const std::string line =
      fmt::format("listen tcp 127.0.0.1:{}: bind: Address already in use", params.mixed_port);
  const std::string padded = "  " + line + "  ";
  EnvGuard output("ENGINE_DOUBLE_EXTRA_OUTPUT", padded);

  const auto result = engine_.start(env_.context(), params);

  const std::string detail = fmt::format("engine_bind_failed({})", line);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), EngineError::ports_taken(detail, {{.port = params.mixed_port}}));
  EXPECT_EQ(snapshot().state, EngineState::failed(AdapterError::start_failed(detail)));
}

TEST_F(MihomoStart, UnknownOwnersWithoutABindFailurePassWithAWarning) {
  env_.context().tools.lsof.clear();
  const EngineStartParams params = start_params(dirs_);

  const auto result = engine_.start(env_.context(), params);

  ASSERT_TRUE(result.has_value()) << debug_text(result.error());
  EXPECT_EQ(snapshot().state, EngineState::running());
  EXPECT_TRUE(has_child_);
  EXPECT_TRUE(logs_.contains(fmt::format(
      "[mihomo] 端口归属无法判定(探测工具缺失或引擎以 root 运行),放行 ports=[{}, {}]",
      params.mixed_port, params.api_port)));
}

// An engine of the folder left by an earlier run (no record names it), and
// the user's own mihomo run from the same file for a folder of its own.
TEST_F(MihomoStart, EndsTheFoldersOldEngineAndNoOtherRunOfTheSameFile) {
  const EngineStartParams params = start_params(dirs_);
  std::filesystem::create_directories(params.data_dir);
  testing::EngineStandIn stale(params.data_dir);
  auto own_service = testing::engine_awaiting_config(params.binary, dirs_.root() / "own-mihomo");
  ASSERT_TRUE(stale.started() && own_service);

  const auto result = engine_.start(env_.context(), params);

  ASSERT_TRUE(result.has_value()) << debug_text(result.error());
  const std::optional<process::ExitStatus> ended = stale.wait_exit();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->signal(), SIGTERM);
  EXPECT_EQ(own_service->try_wait().value(), std::nullopt);
}

TEST_F(MihomoStart, RefusesWhileStartedAndLeavesTheEngineAlone) {
  engine_.shared()->lock()->state = EngineState::running();
  const auto result = engine_.start(env_.context(), start_params(dirs_));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), EngineError::already_running());
  EXPECT_EQ(snapshot().state, EngineState::running());
}

TEST_F(MihomoStart, PreparationFailuresLeaveTheStateAsItWas) {
  EngineStartParams missing = start_params(dirs_);
  missing.binary = dirs_.root() / "no-such-mihomo";
  const auto result = engine_.start(env_.context(), missing);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), EngineError::binary_not_found(missing.binary.string()));
  EXPECT_EQ(snapshot().state, EngineState::idle());

  testing::write_text_file(dirs_.root() / "file", "x");
  EngineStartParams blocked = start_params(dirs_);
  blocked.data_dir = dirs_.root() / "file" / "data";
  const auto io = engine_.start(env_.context(), blocked);
  ASSERT_FALSE(io.has_value());
  EXPECT_EQ(io.error().kind, EngineError::Kind::IoError);
  EXPECT_EQ(snapshot().state, EngineState::idle());
}

TEST_F(MihomoStart, AnUnwritableGeositeStopsOnlyAConfigurationThatUsesIt) {
  env_.context().tools.lsof.clear();
  EngineStartParams params = start_params(dirs_);
  // A directory where the embedded geosite.dat would go cannot be replaced.
  std::filesystem::create_directories(params.data_dir / "geosite.dat" / "x");

  params.config_content += "rules:\n  - GEOSITE,cn,DIRECT\n";
  const auto refused = engine_.start(env_.context(), params);
  const std::string message =
      fmt::format("内嵌 geosite.dat 写不进 HomeDir {}", params.data_dir.string());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), EngineError::io_error(message));
  EXPECT_EQ(snapshot().state, EngineState::failed(AdapterError::start_failed(message)));

  params = start_params(dirs_);
  const auto started = engine_.start(env_.context(), params);
  EXPECT_TRUE(started.has_value()) << debug_text(started.error());
  EXPECT_TRUE(logs_.contains("[mihomo] 内嵌 geosite.dat 写不进 HomeDir，本配置未引用 geosite，继续启动"));
}

TEST_F(MihomoStart, OnceTheProgramIsEndingAStartNeitherPreparesNorLaunches) {
  (void)env_.context().spawn_gate->shut();

  const auto result = engine_.start(env_.context(), start_params(dirs_));

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), EngineError::start_failed(std::string(kSpawnGateShutText)));
  EXPECT_TRUE(logs_.find("[mihomo] 启动: ").empty());
  EXPECT_TRUE(env_.context().spawn_gate->shut().engines.empty());
}

// The exit clean-up shuts the gate while the first engine is in its life
// check, and ends it: the start gives up with that death, and no retry
// clears the way (old engines, busy ports) for an engine it may not launch.
TEST_F(MihomoStart, AnEngineLostOnceTheProgramIsEndingIsNotTriedAgain) {
  env_.context().timings.life_check_delay = std::chrono::hours(1);
  const std::filesystem::path started = dirs_.root() / "started";
  const std::filesystem::path go = dirs_.root() / "go";
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  EngineStartParams params = start_params(dirs_);
  // It takes its whole configuration before it says it started, as an engine
  // does: ended only then, it dies in the life check, never under the write.
  params.binary =
      write_script(dirs_.root() / "held-mihomo",
                   fmt::format("#!/bin/sh\ncat >/dev/null\n: > '{}'\nread -r _ < '{}'\nexit 1\n",
                               started.string(), go.string()));
  std::thread exit_clean_up([&] {
    EXPECT_TRUE(testing::eventually([&] { return std::filesystem::exists(started); }));
    EXPECT_EQ(env_.context().spawn_gate->shut().engines.size(), 1u);
    std::ofstream(go) << "go\n";
  });

  const auto result = engine_.start(env_.context(), params);
  exit_clean_up.join();

  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().text.starts_with("exit_code=1")) << result.error().text;
  EXPECT_EQ(logs_.find("[mihomo] 启动后未存活 (第 1 次尝试): exit_code=1").size(), 1u);
  EXPECT_TRUE(logs_.find("[mihomo] 第 2 次重试启动...").empty());
}

}  // namespace
}  // namespace quelt::engine
