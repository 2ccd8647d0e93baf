/*
 * Exercises EngineManager against the fixture's engine binary: creation refuses every kind outside
 * the build, require_running gates control-plane calls on the shared engine state and a
 * process-wide API port hint, and start, start_with_nodes and stop drive the engine while the
 * tests check state, logs, files on disk and the control API. EngineManagerTest builds a Mihomo
 * manager through make(). RunningEngine adds a live start on free ports, with a node whose
 * password is a searchable marker, and stops the manager in TearDown. Several tests write the
 * shared state directly under its lock to put the manager into a state before calling it.
 */
#include "engine/engine_manager.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "engine/api_port_hint.h"
#include "engine/clash_api.h"
#include "engine/controller_secret.h"
#include "engine/engine_fixture.h"
#include "engine/log_forms.h"
#include "engine/tun_mode_flag.h"
#include "support/env_guard.h"
#include "support/eventually.h"
#include "support/foreign_listener.h"
#include "support/log_capture.h"
#include "support/recording_script.h"
#include "support/temp_dir.h"

namespace quelt::engine {
namespace {

using testing::LogCapture;
using testing_support::EngineDirs;
using testing_support::EngineTestContext;

// The gate's answer as text: "Some(9091)", "None" or the error's debug form.
std::string gate(const std::expected<std::optional<std::uint16_t>, EngineError>& answer) {
  // Success prints the optional through optional_debug and failure prints the error's debug text,
  // so a single string comparison covers both branches of the expected.
  return answer ? optional_debug(*answer) : debug_text(answer.error());
}

// A node the generator accepts; the password marks the document's secrets.
node::StandardNode proxy_node(std::string password) {
  node::StandardNode node;
  node.id = "id-1";
  node.name = "n1";
  node.server = "proxy.example";
  node.port = 8388;
  // The cipher is fixed; only the password varies, so RunningEngine can later search every file on
  // disk for its marker value.
  node.protocol = node::Shadowsocks{"aes-128-gcm", std::move(password)};
  return node;
}

class EngineManagerTest : public ::testing::Test {
 protected:
  std::unique_ptr<EngineManager> make() {
    // create can fail. EXPECT_TRUE records that without aborting, and nullptr is returned so the
    // caller's ASSERT_NE or first dereference stops the test.
    auto made = EngineManager::create(env_.shared(), EngineType::Mihomo);
    EXPECT_TRUE(made.has_value());
    return made ? std::move(*made) : nullptr;
  }

  // env_ supplies the shared context each manager is created with; dirs_ supplies the root, the
  // data dir and the binary path used by starts.
  EngineTestContext env_;
  EngineDirs dirs_;
};

TEST_F(EngineManagerTest, MakesOnlyTheBuiltInKind) {
  struct Row {
    EngineType type;
    const char* name;
  };
  // Only Mihomo is built in. Each other kind must fail with ConfigError, and both the error text
  // and the log line name that kind.
  for (const Row& row : {Row{EngineType::SingBox, "sing-box"}, Row{EngineType::Xray, "Xray"}}) {
    SCOPED_TRACE(row.name);
    LogCapture logs;
    const auto made = EngineManager::create(env_.shared(), row.type);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().kind, EngineError::Kind::ConfigError);
    EXPECT_TRUE(made.error().text.starts_with(fmt::format("引擎 {} 未编译进当前构建（", row.name)));
    EXPECT_TRUE(logs.contains(fmt::format(
        "[EngineManager] new: 创建引擎实例失败 type={}: Config error: 引擎 {} 未编译进当前构建",
        row.name, row.name)));
  }
  LogCapture logs;
  const auto manager = make();
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(manager->state(), EngineState::idle());
  // A fresh manager owns the process-wide TUN flag by default; the TUN tests at the end depend on
  // this.
  EXPECT_TRUE(manager->owns_tun_flag());
  EXPECT_TRUE(
      logs.contains("[EngineManager] new: engine_type=mihomo, 平台=linux, 当前可用=[Mihomo]"));
}

TEST_F(EngineManagerTest, SwitchesOnlyToTheKindItAlreadyRuns) {
  const auto manager = make();
  // Switching to the kind already in use succeeds. Any other kind is refused with a ConfigError
  // that lists the kinds available.
  EXPECT_TRUE(manager->switch_engine(EngineType::Mihomo).has_value());
  const auto refused = manager->switch_engine(EngineType::Xray);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), EngineError::config_error(
                                 "引擎 Xray 未编译进当前构建，无法切换（当前可用: [Mihomo]）"));
}

TEST_F(EngineManagerTest, RequireRunningAnswersThePortOrFailsFastOnAnError) {
  const auto manager = make();
  // Before any start only a judged port counts; none is NotRunning.
  EXPECT_EQ(gate(manager->require_running()), "NotRunning");
  // With no start recorded, a non-zero hint is answered as the port.
  set_api_port_hint(6666);
  EXPECT_EQ(gate(manager->require_running()), "Some(6666)");

  // Writing the state directly under the shared lock stands for a failed start. An error state
  // short-circuits to NotRunning even though the hint is still 6666.
  manager->engine().shared()->lock()->state = EngineState::failed(AdapterError::start_timeout());
  LogCapture logs;
  EXPECT_EQ(gate(manager->require_running()), "NotRunning");
  EXPECT_TRUE(
      logs.contains("[EngineManager] 控制面 fast-fail: state=Error(StartTimeout) → "
                    "NotRunning（跳过请求避免 connect 超时）"));

  {
    // A running state with a recorded start answers that start's api_port, 7777, in place of the
    // hint.
    auto locked = manager->engine().shared()->lock();
    locked->state = EngineState::running();
    locked->last_start.emplace().api_port = 7777;
  }
  EXPECT_EQ(gate(manager->require_running()), "Some(7777)");
  // A stopped engine's port may be anyone's by now.
  manager->engine().shared()->lock()->state = EngineState::idle();
  // Back in idle, the answer falls back to the hint, 6666.
  EXPECT_EQ(gate(manager->require_running()), "Some(6666)");
  // A hint of 0 counts as none, so the answer is NotRunning; resetting it also keeps the
  // process-wide hint from reaching later tests.
  set_api_port_hint(0);
  EXPECT_EQ(gate(manager->require_running()), "NotRunning");
}

TEST_F(EngineManagerTest, AMissingBinaryIsRefusedBeforeAnythingChanges) {
  const auto manager = make();
  EngineStartParams params = testing_support::start_params(dirs_);
  // A path under the root that was never created. The binary check runs before any state change,
  // so the state stays idle and only the failure log appears.
  params.binary = dirs_.root() / "absent";
  LogCapture logs;
  const auto result = manager->start(params);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), EngineError::binary_not_found(params.binary.string()));
  EXPECT_EQ(manager->state(), EngineState::idle());
  EXPECT_TRUE(logs.contains("[EngineManager] start 失败 engine=mihomo, 耗时="));
}

TEST_F(EngineManagerTest, ASecondStartIsAnsweredAlreadyRunningAtInfo) {
  const auto manager = make();
  // A non-idle state, here stopping, counts as already running. The refusal is logged as
  // information and not as a start failure, and the state is left as it was.
  manager->engine().shared()->lock()->state = EngineState::stopping();
  LogCapture logs;
  const auto result = manager->start(testing_support::start_params(dirs_));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), EngineError::already_running());
  EXPECT_EQ(manager->state(), EngineState::stopping());
  EXPECT_TRUE(logs.contains("[EngineManager] start engine=mihomo 已在运行,上层会幂等处理"));
  EXPECT_FALSE(logs.contains("start 失败"));
}

TEST_F(EngineManagerTest, AFailureLeftInStartingBecomesAStartFailedState) {
  const auto manager = make();
  EngineStartParams params = testing_support::start_params(dirs_);
  // With tun set the start fails while starting; the manager must turn that into an Error state of
  // kind StartFailed, not leave it in Starting.
  params.tun = true;
  const auto result = manager->start(params);
  ASSERT_FALSE(result.has_value());
  const EngineState state = manager->state();
  ASSERT_TRUE(state.is_error());
  EXPECT_EQ(state.error.kind, AdapterError::Kind::StartFailed);
}

TEST_F(EngineManagerTest, StartsWithNodesOnTheDefaultMixedPortAndTunFromTheRunMode) {
  const auto manager = make();
  const node::StandardNode node = proxy_node("pw");
  config::GenerateOptions options;
  // With mixed_port unset the log must show the default 2080, and the FakeIpMix run mode must show
  // up as tun=true.
  options.mixed_port.reset();
  options.run_mode = config::RunMode::FakeIpMix;
  options.data_dir = dirs_.data_dir().string();
  LogCapture logs;
  // The TUN launch is not built yet; the start request is what counts here.
  (void)manager->start_with_nodes(dirs_.binary(), dirs_.data_dir(), 9091, {&node, 1}, options);
  // The log records config_path as data_dir/config.yaml, and gid=None since no group was given.
  EXPECT_TRUE(logs.contains(
      fmt::format("[EngineManager] start: engine=mihomo, binary={}, config_path={}, data_dir={}, "
                  "api_port=9091, "
                  "mixed_port=2080, tun=true, gid=None",
                  dirs_.binary().string(), (dirs_.data_dir() / "config.yaml").string(),
                  dirs_.data_dir().string())));
}

// Every file below `dir` whose content contains `needle`.
std::vector<std::filesystem::path> files_containing(const std::filesystem::path& dir,
                                                    const std::string& needle) {
  std::vector<std::filesystem::path> found;
  // The non-error overload of recursive_directory_iterator throws if dir cannot be opened; entries
  // that are not regular files are skipped.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    if (testing::read_text_file(entry.path()).find(needle) != std::string::npos) {
      found.push_back(entry.path());
    }
  }
  return found;
}

class RunningEngine : public EngineManagerTest {
 protected:
  void SetUp() override { manager_ = make(); }
  void TearDown() override {
    // manager_ is null if make failed. The stop result is ignored because the test may already
    // have stopped the engine or never started it.
    if (manager_) (void)manager_->stop();
  }

  config::GenerateOptions options() const {
    config::GenerateOptions options;
    // Each call picks a fresh free mixed port, while api_port_ stays fixed for the fixture so
    // secrets and API requests can be looked up by it.
    options.mixed_port = testing::free_port();
    options.api_port = api_port_;
    options.data_dir = dirs_.data_dir().string();
    return options;
  }

  std::expected<void, EngineError> start(const config::GenerateOptions& options) {
    // The marker password lets the secret test prove that no file under the root holds the
    // generated document.
    const std::vector<node::StandardNode> nodes = {proxy_node("node-password-marker")};
    return manager_->start_with_nodes(dirs_.binary(), dirs_.data_dir(), api_port_, nodes, options);
  }

  // The engine's output once a line containing `needle` has arrived (its
  // readers run on their own), or as it is after the harness's wait limit.
  std::vector<std::string> output_until(std::string_view needle) {
    const auto deadline = std::chrono::steady_clock::now() + testing::kWaitLimit;
    for (;;) {
      std::vector<std::string> lines;
      {
        // Lines are copied under the lock and searched outside it, so the reader threads that
        // append lines are not held up during the search.
        auto locked = manager_->engine().shared()->lock();
        lines.assign(locked->output.output_lines.begin(), locked->output.output_lines.end());
      }
      const bool found = std::ranges::any_of(
          lines, [&](const std::string& line) { return line.find(needle) != std::string::npos; });
      // After the deadline the lines are returned anyway; callers assert on their content, so a
      // timeout shows up as a missing line.
      if (found || std::chrono::steady_clock::now() > deadline) return lines;
      runtime::sleep_for(std::chrono::milliseconds(20));
    }
  }

  std::unique_ptr<EngineManager> manager_;
  // Chosen once per fixture instance, so the start, the secret lookup and later API requests all
  // use the same port.
  const std::uint16_t api_port_ = testing::free_port();
};

// The index of the first line containing `part`, or the line count.
std::size_t index_of(const std::vector<std::string>& lines, std::string_view part) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Returns lines.size() when no line matches, so ASSERT_LT(index, size) doubles as a presence
    // check.
    if (lines[i].find(part) != std::string::npos) return i;
  }
  return lines.size();
}

TEST_F(RunningEngine, StartsWithNodesOnASecretAndLeavesNoDocumentOnDisk) {
  const std::filesystem::path data = dirs_.data_dir();
  std::filesystem::create_directories(data);
  // Stale documents are planted first, so the test proves that the start removes them, not that
  // they never existed.
  testing::write_text_file(data / "config.yaml", "old");
  testing::write_text_file(data / "config.yaml.enc", "old");

  const auto started = start(options());

  ASSERT_TRUE(started.has_value()) << debug_text(started.error());
  EXPECT_EQ(manager_->state(), EngineState::running());
  EXPECT_EQ(manager_->last_data_dir(), data);

  struct stat info {};
  ASSERT_EQ(::stat((data / "controller-secret.json").c_str(), &info), 0);
  // The secret file must be readable and writable by its owner only.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const std::optional<std::string> secret = controller_secret_for(api_port_);
  ASSERT_TRUE(secret.has_value());
  const auto refused = testing::api_request(api_port_, "GET", "/proxies", "");
  ASSERT_TRUE(refused.has_value());
  // Without the secret the controller answers 401; with it the same request gets 200.
  EXPECT_EQ(refused->status, 401);
  const auto allowed = testing::api_request(api_port_, "GET", "/proxies", *secret);
  ASSERT_TRUE(allowed.has_value());
  EXPECT_EQ(allowed->status, 200);

  EXPECT_FALSE(std::filesystem::exists(data / "config.yaml"));
  EXPECT_FALSE(std::filesystem::exists(data / "config.yaml.enc"));
  // Every file under the root is searched, the secret file and logs included, for the node
  // password.
  EXPECT_TRUE(files_containing(dirs_.root(), "node-password-marker").empty());

  LogCapture logs;
  EXPECT_TRUE(manager_->stop().has_value());
  EXPECT_EQ(manager_->state(), EngineState::idle());
  EXPECT_TRUE(logs.contains("[EngineManager] stop 完成 engine=mihomo, 耗时="));
  // Once stopped, and with no hint set, the gate answers NotRunning.
  EXPECT_EQ(gate(manager_->require_running()), "NotRunning");
}

TEST_F(RunningEngine, AControlPortTakenWhileTheEngineLoadsEndsTheStartUnasked) {
  // The engine is slow to open its controller (mihomo loads providers and
  // geodata first): its port stays free after the spawn, and another
  // program (this test) takes it in that window. The engine can no longer
  // bind it: no use waiting out the budget.
  testing::EnvGuard delay("ENGINE_DOUBLE_API_DELAY_MS", "600000");
  // A fake lsof that prints this test's PID makes the test process look like the owner of the
  // port.
  const testing::RecordingScript lsof(dirs_.root(), "lsof", fmt::format("echo {}", ::getpid()));
  env_.context().tools.lsof = lsof.path();
  LogCapture logs;
  std::expected<void, EngineError> started;
  // start blocks until it decides, so it runs on its own thread while this thread takes the port.
  std::jthread starting([&] { started = start(options()); });
  ASSERT_TRUE(testing::eventually([&] { return logs.contains("[mihomo] ✓ 引擎运行中 PID="); }));
  // The port is taken only after the running log appears, so the spawn has already happened by
  // then.
  testing::ForeignListener foreign(api_port_);
  ASSERT_TRUE(foreign.listening());

  starting.join();

  // The foreign listener saw no request heads: the manager did not talk to a controller it does
  // not own.
  EXPECT_TRUE(foreign.heads().empty());
  const std::string running = logs.find("[mihomo] ✓ 引擎运行中 PID=").front().message;
  // The engine PID is taken from the log text after "PID=" to build the expected error message.
  const std::string engine_pid = running.substr(running.find("PID=") + 4);
  const auto owner = static_cast<std::uint32_t>(::getpid());
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(),
            EngineError::ports_taken(
                fmt::format("port_owned_by_other(port={}, owner_pids=[{}], engine_pid={})",
                            api_port_, owner, engine_pid),
                {{.port = api_port_, .pids = {owner}}}));
  // lsof ran exactly once, asking for the listening TCP owners of the API port.
  EXPECT_EQ(lsof.runs(),
            std::vector<std::string>{fmt::format("-sTCP:LISTEN -ti tcp:{}", api_port_)});
}

TEST_F(RunningEngine, SwitchesModeAndNodeThroughTheControlApi) {
  config::GenerateOptions with_debug = options();
  // Debug logging makes the engine print its API requests, which output_until then reads.
  with_debug.log_level = config::EngineLogLevel::Debug;
  ASSERT_TRUE(start(with_debug).has_value());

  ASSERT_TRUE(manager_->set_mode("global").has_value());
  EXPECT_EQ(clash_get_mode(api_port_), std::optional<std::string>("global"));

  LogCapture logs;
  // Selecting a node also tries the relay group PROXY-UDP; its absence is logged as normal, not as
  // an error.
  ASSERT_TRUE(manager_->select_node("n1").has_value());
  EXPECT_TRUE(logs.contains("[clash-api] 中继组 PROXY-UDP 未跟随（组或节点不存在属正常）"));
  EXPECT_TRUE(logs.contains("[EngineManager] select_node 完成 node=n1"));
  // Waits until the PROXY-UDP request has been printed, then checks that the node PUT comes before
  // the connection reset.
  const std::vector<std::string> lines = output_until("[API] PUT /proxies/PROXY-UDP");
  const std::size_t put = index_of(lines, "[API] PUT /proxies/PROXY 204");
  const std::size_t reset = index_of(lines, "[API] DELETE /connections 204");
  ASSERT_LT(put, lines.size());
  ASSERT_LT(reset, lines.size());
  EXPECT_LT(put, reset);
}

TEST_F(RunningEngine, AManagerDroppedWithoutAStopTakesItsEngineWithIt) {
  ASSERT_TRUE(start(options()).has_value());
  std::optional<pid_t> pid;
  // The PID is read under the lock; child may be empty, which the next assert reports.
  if (auto locked = manager_->engine().shared()->lock(); locked->child) pid = locked->child->pid();
  ASSERT_TRUE(pid.has_value());

  // Dropping the manager without stop must end the engine: signal 0 to the PID must fail, and the
  // API must no longer answer.
  manager_.reset();

  EXPECT_NE(::kill(*pid, 0), 0) << "the engine outlived its manager";
  EXPECT_FALSE(testing::api_request(api_port_, "GET", "/version", "").has_value());
}

TEST_F(EngineManagerTest, AGenerationFailureStartsNothingAndKeepsTheDataDirUnrecorded) {
  const auto manager = make();
  config::GenerateOptions options;
  options.data_dir = dirs_.data_dir().string();
  // An empty node list makes generation fail, so nothing spawns, last_data_dir stays unset and the
  // state stays idle.
  const auto result = manager->start_with_nodes(dirs_.binary(), dirs_.data_dir(),
                                                testing::free_port(), {}, options);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, EngineError::Kind::ConfigError);
  EXPECT_EQ(manager->last_data_dir(), std::nullopt);
  EXPECT_EQ(manager->state(), EngineState::idle());
}

}  // namespace
}  // namespace quelt::engine

namespace quelt::engine {
namespace {

// Each row sets the flag true before stop. An owning manager clears the process-wide TUN flag on
// stop, while a non-owning one leaves it set.
TEST_F(EngineManagerTest, OnlyAnOwningManagerSpeaksForTheTunFlag) {
  struct Row {
    bool owns;
    bool after_stop;
  };
  for (const Row row : {Row{true, false}, Row{false, true}}) {
    SCOPED_TRACE(row.owns);
    auto manager = make();
    ASSERT_TRUE(manager);
    manager->set_owns_tun_flag(row.owns);
    set_tun_mode_active(true);
    EXPECT_TRUE(manager->stop().has_value());
    EXPECT_EQ(tun_mode_active(), row.after_stop);
  }
  // Reset so the global flag does not reach other tests.
  set_tun_mode_active(false);
}

TEST_F(EngineManagerTest, AStartThatSucceedsRecordsItsTunFlag) {
  // A normal start by an owning manager tells every reader TUN is off.
  set_tun_mode_active(true);
  auto manager = make();
  ASSERT_TRUE(manager);
  EngineStartParams params = testing_support::start_params(dirs_);
  // The flag was set true beforehand, so finding it false proves that the successful start wrote
  // it.
  ASSERT_TRUE(manager->start(params).has_value());
  EXPECT_FALSE(tun_mode_active());
  (void)manager->stop();
}

}  // namespace
}  // namespace quelt::engine
