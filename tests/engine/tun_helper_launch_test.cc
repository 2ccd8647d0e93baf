#include "engine/tun_helper_launch.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/engine_fixture.h"
#include "engine/engine_spawn_gate.h"
#include "engine/engine_stop.h"
#include "engine/launched_processes.h"
#include "engine/mihomo_engine.h"
#include "engine/root_engine_record.h"
#include "engine/tun_helper_log.h"
#include "engine/tun_helper_script.h"
#include "engine/tun_root_stop.h"
#include "platform/log.h"
#include "platform/process.h"
#include "support/env_guard.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/recording_script.h"
#include "support/temp_dir.h"

namespace quelt::engine {
namespace {

using testing::EnvGuard;
using testing_support::EngineDirs;
using testing_support::EngineTestContext;

// Shuts the spawn gate as the first log line holding `line` goes out: the
// program's exit begins just as the start reaches that step.
class GateShutAtLine : public log::Output {
 public:
  GateShutAtLine(std::shared_ptr<EngineSpawnGate> gate, std::string line)
      : gate_(std::move(gate)), line_(std::move(line)) {}
  void write(const log::Event& event) override {
    if (event.message.find(line_) != std::string::npos) (void)gate_->shut();
  }

 private:
  const std::shared_ptr<EngineSpawnGate> gate_;
  const std::string line_;
};

// A TUN start by a process that is not root, through a fake sudo that
// drops "-n" and runs the rest (or a given body), with the stand-in engine
// reporting TUN up on "lo".
class HelperLaunchTest : public ::testing::Test {
 protected:
  HelperLaunchTest() {
    EngineContext& context = env_.context();
    testing_support::use_fast_tun_timings(context.timings);
    context.tun.effective_uid = [] { return 1000u; };
    context.tools.kill = *process::find_in_path("kill", kSystemToolDirs);
    use_sudo("shift; exec \"$@\"");
    params_ = testing_support::start_params(dirs_);
    params_.tun = true;
  }

  void TearDown() override { stop_engine_child(env_.context(), engine_.shared()); }

  void use_sudo(std::string_view body) {
    sudo_.emplace(sudo_dir_.path(), "sudo", body);
    env_.context().tools.sudo = sudo_->path();
  }

  std::expected<void, EngineError> start() { return engine_.start(env_.context(), params_); }

  EngineState state() { return engine_.shared()->lock()->state; }

  std::filesystem::path stop_file() const { return params_.data_dir / "mihomo.stop"; }
  std::filesystem::path record() const { return params_.data_dir / "mihomo-root.launch"; }

  EnvGuard tun_enable_{"ENGINE_DOUBLE_TUN_ENABLE", "true"};
  EnvGuard tun_device_{"ENGINE_DOUBLE_TUN_DEVICE", "lo"};
  EngineTestContext env_;
  EngineDirs dirs_;
  testing::TempDir sudo_dir_;
  std::optional<testing::RecordingScript> sudo_;
  MihomoEngine engine_;
  EngineStartParams params_;
  testing::LogCapture logs_;
};

TEST_F(HelperLaunchTest, RootEngineRunsIsRecordedAndEndsThroughTheWatchdog) {
  // Names the binary in its command line without running it (and waits on its
  // stdin, so that no child of its own outlives it).
  auto bystander = process::spawn({"/bin/sh", "-c", "read line", params_.binary.string()},
                                  {.stdin_mode = process::Stdio::pipe()});
  ASSERT_TRUE(bystander.has_value());

  const auto started = start();
  ASSERT_TRUE(started.has_value()) << debug_text(started.error());

  const std::string script = tun_helper_script_path(params_.data_dir).string();
  EXPECT_EQ(sudo_->runs(), std::vector<std::string>{
                               fmt::format("-n {} {} - {} {}", script, params_.binary.string(),
                                           params_.data_dir.string(), stop_file().string())});
  RootEngineLaunch launch;
  {
    auto locked = engine_.shared()->lock();
    EXPECT_EQ(locked->state, EngineState::running());
    ASSERT_TRUE(locked->root_engine.has_value());
    launch = *locked->root_engine;
    EXPECT_FALSE(locked->child.has_value());
    ASSERT_FALSE(locked->output.output_lines.empty());
    for (const std::string& line : locked->output.output_lines) {
      EXPECT_TRUE(line.starts_with("[TUN] ")) << line;
    }
  }
  EXPECT_EQ(testing::read_text_file(record()),
            fmt::format("{} {}\n", launch.pid, launch.start_ticks));
  EXPECT_EQ(process_start_ticks(launch.pid), launch.start_ticks);
  EXPECT_TRUE(launched_engine_runs(launch, params_.data_dir));
  EXPECT_FALSE(std::filesystem::exists(params_.config_path));

  // Only the watchdog may end the engine: the privileged kill does nothing.
  env_.context().tools.kill = "/bin/true";
  stop_engine_child(env_.context(), engine_.shared());
  EXPECT_FALSE(launched_engine_runs(launch, params_.data_dir));
  EXPECT_TRUE(logs_.contains("[mihomo] ✓ TUN root 进程已停止"));
  EXPECT_EQ(state(), EngineState::idle());
  EXPECT_FALSE(std::filesystem::exists(record()));
  EXPECT_FALSE(bystander->try_wait().value().has_value());
}

TEST_F(HelperLaunchTest, LinksPlantedWhereTheHelperOnceWroteChangeNothingOutsideItsDirectory) {
  // Someone who can write the data directory swaps the PID and log paths
  // the helper once wrote for links to files elsewhere while it starts.
  testing::TempDir elsewhere;
  const std::string names[] = {"mihomo.pid", "mihomo-tun.log"};
  std::string plant;
  for (const std::string& name : names) {
    testing::write_text_file(elsewhere / name, "keep " + name);
    plant += fmt::format("ln -sfn '{}' '{}'; ", (elsewhere / name).string(),
                         (params_.data_dir / name).string());
  }
  use_sudo(plant + "shift; exec \"$@\"");
  const auto started = start();
  ASSERT_TRUE(started.has_value()) << debug_text(started.error());
  stop_engine_child(env_.context(), engine_.shared());
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(testing::read_text_file(elsewhere / name), "keep " + name);
  }
}

TEST_F(HelperLaunchTest, AnEngineProgramOthersMayChangeIsNeverHandedToRoot) {
  const auto copy = dirs_.root() / "shared-mihomo";
  std::filesystem::copy_file(ENGINE_DOUBLE_PATH, copy);
  std::filesystem::permissions(copy, std::filesystem::perms::others_write,
                               std::filesystem::perm_options::add);
  params_.binary = copy;
  const auto result = start();
  ASSERT_FALSE(result.has_value());
  const std::string text =
      "引擎程序 " + copy.string() +
      " 须为 root 或当前用户所有、组与其他用户不可写的可执行文件，拒绝以 root 运行";
  EXPECT_EQ(result.error(), EngineError::start_failed(text));
  EXPECT_EQ(state(), EngineState::failed(AdapterError::tun_start_failed(text)));
  EXPECT_TRUE(sudo_->runs().empty());
}

TEST_F(HelperLaunchTest, SudoWantingAPasswordFailsAndLeavesAStopFile) {
  use_sudo("cat >/dev/null; echo 'sudo: a password is required' >&2; exit 1");
  const auto result = start();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(
      result.error(),
      EngineError::start_failed(
          "TUN 模式需要 root 权限。sudo -n exit_code=Some(1) stderr=sudo: a password is required"));
  EXPECT_EQ(testing::read_text_file(stop_file()), "stop");
  EXPECT_EQ(state(), EngineState::starting());
}

TEST_F(HelperLaunchTest, HungSudoIsKilledAtItsBound) {
  use_sudo("cat >/dev/null; exec sleep 30");
  env_.context().timings.helper_sudo_limit = std::chrono::milliseconds(200);
  const auto result = start();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), EngineError::start_failed("sudo 启动失败: sudo 未在 200ms 内结束"));
  EXPECT_EQ(testing::read_text_file(stop_file()), "stop");
}

TEST_F(HelperLaunchTest, OnlyADirectoryOfRootsOwnIsTakenBackFromTheHelper) {
  testing::TempDir base;
  const std::uint32_t own = process::effective_uid();
  // Only names under /tmp are taken; the checks on the directory itself
  // are shown with a real one made for this test.
  std::string made = "/tmp/quelt-tun.XXXXXXXXXX";
  ASSERT_NE(::mkdtemp(made.data()), nullptr);
  const std::filesystem::path private_dir = made;
  struct Row {
    std::string output;
    bool accepted;
  };
  const Row rows[] = {
      {"noise\n" + private_dir.string() + "\n", true},
      {base.path().string() + "\n", false},
      {private_dir.string() + "/\n", false},
      {private_dir.string().substr(0, 23) + "..\n", false},
      {"", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.output);
    const auto files = helper_files_from_output(row.output, own);
    ASSERT_EQ(files.has_value(), row.accepted);
    if (files) {
      EXPECT_EQ(files->pid, private_dir / "mihomo.pid");
      EXPECT_EQ(files->log, private_dir / "mihomo-tun.log");
    }
  }
  std::filesystem::permissions(private_dir, std::filesystem::perms::group_write,
                               std::filesystem::perm_options::add);
  EXPECT_FALSE(helper_files_from_output(private_dir.string(), own));
  std::filesystem::remove(private_dir);
  std::filesystem::create_symlink(base.path(), private_dir);
  EXPECT_FALSE(helper_files_from_output(private_dir.string(), own));
  std::filesystem::remove(private_dir);
}

TEST_F(HelperLaunchTest, PidFileDecidesBeforeTheControlApi) {
  struct Row {
    std::string pid_text;
    std::string error;
  };
  const Row rows[] = {
      {"-1", "PID 解析失败: invalid digit found in string"},
      {"0", "[mihomo] TUN 进程 0 在 ready 等待期间退出（50ms）"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.pid_text);
    testing::TempDir made;
    use_sudo(fmt::format(
        "cat >/dev/null; D=$(mktemp -d /tmp/quelt-tun.XXXXXXXXXX); printf '%s\\n' '{}' > "
        "\"$D/mihomo.pid\"; echo \"$D\" > '{}'; echo \"$D\"",
        row.pid_text, (made / "dir").string()));
    engine_.shared()->lock()->state = EngineState::idle();
    const auto result = start();
    std::string helper_dir = testing::read_text_file(made / "dir");
    if (!helper_dir.empty())
      std::filesystem::remove_all(helper_dir.substr(0, helper_dir.size() - 1));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), EngineError::start_failed(row.error));
  }
}

TEST_F(HelperLaunchTest, AddressInUseInTheTunLogFailsTheGateAndStopsTheEngine) {
  EnvGuard output("ENGINE_DOUBLE_EXTRA_OUTPUT", "listen tcp :7890: bind: Address already in use");
  const auto result = start();
  ASSERT_FALSE(result.has_value());
  const std::string detail =
      "engine_bind_failed([TUN] listen tcp :7890: bind: Address already in use)";
  EXPECT_EQ(result.error(), EngineError::start_failed(detail));
  EXPECT_EQ(state(), EngineState::failed(AdapterError::start_failed(detail)));
  EXPECT_FALSE(engine_.shared()->lock()->root_engine.has_value());
  EXPECT_TRUE(logs_.contains("[mihomo] ❌ TUN 启动闸命中"));
  EXPECT_FALSE(std::filesystem::exists(record()));
}

// The helper's sudo goes through the spawn gate: the gate then says a root
// start went through (its engine is root's, not a child to judge), and
// once the program is ending it runs no sudo and leaves the stop file for
// an engine started before.
TEST_F(HelperLaunchTest, TheHelperGoesThroughTheSpawnGateAndIsRefusedOnceItIsShut) {
  const auto started = start();
  ASSERT_TRUE(started.has_value()) << debug_text(started.error());
  const EngineSpawns spawned = env_.context().spawn_gate->shut();
  EXPECT_TRUE(spawned.root_helper);
  EXPECT_TRUE(spawned.engines.empty());
  stop_engine_child(env_.context(), engine_.shared());
  const std::size_t sudo_runs = sudo_->runs().size();

  std::filesystem::remove(stop_file());
  engine_.shared()->lock()->state = EngineState::starting();
  const auto refused = launch_tun_through_helper(env_.context(), engine_.shared(),
                                                 *engine_.shared()->lock(), params_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            EngineError::start_failed(fmt::format("sudo 启动失败: spawn {}: {}",
                                                  sudo_->path().string(), kSpawnGateShutText)));
  EXPECT_EQ(sudo_->runs().size(), sudo_runs);
  EXPECT_EQ(testing::read_text_file(stop_file()), "stop");
}

// Once the program is ending its exit waits for a start in flight (the start
// holds the engine): whichever wait the start is in ends at once, the root
// engine is ended (its stop file), and the start says the program is ending.
TEST_F(HelperLaunchTest, EachWaitGivesUpOnceTheProgramIsEnding) {
  struct Row {
    std::string_view wait;
    // The line the start logs as it begins the wait.
    std::string_view begun;
    // What keeps the engine from letting the start past it.
    std::string_view knob;
    std::string_view value;
  };
  const Row rows[] = {
      {"survival", "[mihomo] TUN 模式: 获取到 root PID=", "ENGINE_DOUBLE_API_DELAY_MS", "3600000"},
      {"control API", "wait_clash_api_ready: 开始轮询", "ENGINE_DOUBLE_API_DELAY_MS", "3600000"},
      {"TUN status", "wait_clash_api_ready: 就绪", "ENGINE_DOUBLE_TUN_ENABLE", "false"},
      {"TUN device", "wait_tun_iface_up: 等待接口", "ENGINE_DOUBLE_TUN_DEVICE", "quelt-absent"},
  };
  const std::uint32_t own = process::real_uid();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.wait);
    env_.context().spawn_gate = std::make_shared<EngineSpawnGate>();
    EnvGuard knob(row.knob, row.value);
    const log::OutputId shut_at = log::add_output(
        std::make_shared<GateShutAtLine>(env_.context().spawn_gate, std::string(row.begun)));
    engine_.shared()->lock()->state = EngineState::idle();
    std::filesystem::remove(stop_file());

    const auto result = start();
    log::remove_output(shut_at);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), EngineError::start_failed(std::string(kSpawnGateShutText)))
        << debug_text(result.error());
    EXPECT_EQ(testing::read_text_file(stop_file()), "stop");
    EXPECT_FALSE(engine_.shared()->lock()->root_engine.has_value());
    EXPECT_TRUE(testing::eventually([&] {
      return processes_launched_for(params_.data_dir, {&own, 1}).value().empty();
    }));
  }
}

}  // namespace
}  // namespace quelt::engine
