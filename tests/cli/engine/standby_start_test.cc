#include "cli/engine/standby_start.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "cli/cli_config.h"
#include "cli/engine/api_health.h"
#include "cli/engine/core_engine_stop.h"
#include "cli/engine/engine_stop.h"
#include "core/core_fixture.h"
#include "core/engine_entries.h"
#include "core/started_core.h"
#include "engine/api_port_hint.h"
#include "engine/controller_secret.h"
#include "engine/engine_launch_record.h"
#include "engine_double/engine_double_harness.h"
#include "engine_of_an_earlier_run.h"
#include "platform/net.h"
#include "support/dead_port.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "support/secret_guarded_answer.h"

namespace quelt::cli {
namespace {

using testing::LogCapture;

std::string standby_node_list() {
  return core_testing::node_list_json({core_testing::ss_node("A", "127.0.0.2")});
}

// A test core with the stand-in engine as `mihomo`, found only through the
// search's system directory, and a store with free ports.
class StandbyStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine::set_api_port_hint(hint_port_.port());
    config_.port = testing::free_port();
    config_.api_port = testing::free_port();
    config_.nodes_json = standby_node_list();
    ASSERT_NO_FATAL_FAILURE(create_core());
  }
  // The core of a new program run (an exit clean-up ends its run for good).
  void create_core() {
    core_ = env_.create([](CoreOptions& options) {
      options.engine_start_timings.api_ready_poll = std::chrono::milliseconds(20);
    });
    ASSERT_TRUE(core_);
  }
  void TearDown() override {
    (void)engine_stop_entry(*core_);
    engine::set_api_port_hint(0);
  }

  std::string data_dir() const { return env_.data_dir().string(); }

  // Runs the start with the stored `config_`; returns what it printed.
  std::string start(bool engine_findable = true) {
    EXPECT_TRUE(config_.save(data_dir()));
    EngineStopOptions options{.search = {}, .sleep = [](std::chrono::milliseconds pause) {
                                std::this_thread::sleep_for(pause / 10);
                              }};
    if (engine_findable) options.search.system_dirs = {env_.engine_binary().parent_path()};
    ::testing::internal::CaptureStdout();
    static_cast<void>(start_cli_standby_engine(*core_, data_dir(), options));
    return ::testing::internal::GetCapturedStdout();
  }

  core_testing::TestCoreEnv env_;
  CliConfig config_;
  CoreHandle core_;
  testing::DeadPort hint_port_;  // the fallback control port: nothing answers there
};

TEST_F(StandbyStartTest, AStoredPathThatIsNoProgramGivesWayToTheFoundEngine) {
  // The engine's working directory carries the binary's name.
  const std::filesystem::path work_dir = env_.data_dir() / "mihomo";
  std::filesystem::create_directories(work_dir);
  config_.binary_path = work_dir.string();
  LogCapture logs;

  EXPECT_EQ(start(), "  启动引擎...\n");

  const CliConfig stored = CliConfig::load(data_dir());
  EXPECT_EQ(stored.binary_path, env_.engine_binary().string());
  EXPECT_FALSE(stored.connected);
  EXPECT_TRUE(api_health_check(data_dir(), config_.api_port));
  EXPECT_TRUE(logs.contains(
      fmt::format("INFO quelt_cli::commands: [standby] 引擎就绪（API:{}）", config_.api_port)));
}

TEST_F(StandbyStartTest, NothingStartsWithoutNeedNodesOrBinary) {
  struct Row {
    std::string name;
    bool port_taken;
    std::optional<std::string> nodes_json;
    bool engine_findable;
    std::string log;
  };
  const Row rows[] = {
      {"an engine answers", true, standby_node_list(), true,
       "DEBUG quelt_cli::commands: [standby] 引擎已在跑（API:{port}）"},
      {"no cached nodes", false, std::nullopt, true, ""},
      {"empty cache", false, "", true, ""},
      {"no binary", false, standby_node_list(), false,
       "WARN quelt_cli::commands: [standby] 找不到引擎二进制，跳过"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    config_.nodes_json = row.nodes_json;
    config_.binary_path.reset();
    // The engine this account started, taking the control requests.
    testing::HttpServer engine_api;
    engine::record_controller_secret(engine_api.port(), "s3cret");
    testing::answer_with_secret(engine_api, "GET", "/version", "s3cret",
                                testing::Answer::text(200, R"({"version":"v1"})"));
    const std::uint16_t free_api_port = config_.api_port;
    std::filesystem::remove(env_.data_dir() / "mihomo/engine.launch");
    std::unique_ptr<testing::EngineStandIn> engine;
    if (row.port_taken) {
      config_.api_port = engine_api.port();
      engine = record_stand_in_as_engine(env_.data_dir(), engine_api.port());
      ASSERT_TRUE(engine);
    }
    LogCapture logs;

    EXPECT_EQ(start(row.engine_findable), "");

    EXPECT_EQ(CliConfig::load(data_dir()), config_);
    EXPECT_EQ(core_->read_engine()->state(), engine::EngineState::idle());
    if (!row.log.empty()) {
      std::string log = row.log;
      if (auto at = log.find("{port}"); at != std::string::npos) {
        log.replace(at, 6, std::to_string(config_.api_port));
      }
      EXPECT_TRUE(logs.contains(log)) << ::testing::PrintToString(logs.lines());
    }
    config_.api_port = free_api_port;
  }
}

// Another program holds the stored control port, on IPv4 or on IPv6 only:
// it is not taken for our engine. The standby engine starts on moved
// ports, its record names them, every later check finds it there, and the
// exit clean-up ends it.
TEST_F(StandbyStartTest, AForeignListenerOnTheControlPortMovesTheEngineAndTheExitStillEndsIt) {
  for (const char* ip : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(ip);
    // A program run of its own: its exit clean-up below ends the run.
    ASSERT_NO_FATAL_FAILURE(create_core());
    // From a port outside the ephemeral range the engine's search for the
    // next free port stays where no other program's pick lands.
    auto foreign = net::Listener::bind(*net::SocketAddress::from_ip(ip, testing::free_port()), 8);
    ASSERT_TRUE(foreign.has_value());
    config_.api_port = foreign->local_address().port();
    config_.binary_path.reset();
    LogCapture logs;

    EXPECT_EQ(start(), "  启动引擎...\n");

    const auto launch = engine::read_engine_launch_record(env_.data_dir() / "mihomo");
    ASSERT_TRUE(launch.has_value());
    EXPECT_NE(launch->api_port, config_.api_port);
    EXPECT_EQ(live_engine_api_port(data_dir(), config_.api_port), launch->api_port);
    EXPECT_FALSE(api_health_check(data_dir(), config_.api_port));

    FacadeEngineStop core_stop(*core_);
    stop_cli_standby_at_exit(core_stop, data_dir(), {.search = {}});
    EXPECT_FALSE(engine::launched_engine_runs(launch->process, env_.data_dir() / "mihomo"));
    EXPECT_EQ(live_engine_api_port(data_dir(), config_.api_port), std::nullopt);
  }
}

}  // namespace
}  // namespace quelt::cli
