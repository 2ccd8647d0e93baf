#include "cli/ctrl_c_handler.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli/cli_config.h"
#include "cli/terminal/prompt_terminal.h"
#include "cli/terminal/select_list.h"
#include "cli/terminal/text_prompt.h"
#include "engine_of_an_earlier_run.h"
#include "platform/process.h"
#include "support/engine_stand_in.h"
#include "support/env_guard.h"
#include "support/eventually.h"
#include "support/fake_path.h"
#include "support/pty_driver.h"
#include "support/temp_dir.h"

namespace quelt::cli {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// The Ctrl+C handler ends the process, so each case runs in a child: this
// test binary started again with only the scenario below selected.
constexpr char kCtrlCScenarioFilter[] = "--gtest_filter=CtrlCScenario.RunsWhenStartedAsAChild";
// The limits a case does not set: the clean-up and every look through all
// processes (whose cost grows with what else runs on the machine) run to
// their end, and only a hang reaches these.
constexpr std::chrono::milliseconds kHangBound = std::chrono::minutes(2);

// A core whose standby stop takes as long as the scenario says; both stops
// leave a file behind so the test can tell what ran. Its spawn gate may be
// held, as a connect saving its connection to a disk that does not answer
// holds it: shutting it then never returns.
class RecordingCore : public CoreEngineStop {
 public:
  RecordingCore(std::filesystem::path dir, std::chrono::milliseconds standby_delay, bool gate_held)
      : dir_(std::move(dir)), standby_delay_(standby_delay), gate_held_(gate_held) {}
  std::expected<void, CoreError> stop_engine() override {
    testing::write_text_file(dir_ / "engine-stopped", "");
    return {};
  }
  void stop_standby_engine() override {
    std::this_thread::sleep_for(standby_delay_);
    testing::write_text_file(dir_ / "standby-stopped", "");
  }
  engine::EngineSpawns shut_engine_spawns() override {
    if (gate_held_) std::promise<void>().get_future().wait();  // never let go
    return {};
  }
  engine::EngineSpawns engine_spawns_so_far() override { return {}; }

 private:
  std::filesystem::path dir_;
  std::chrono::milliseconds standby_delay_;
  bool gate_held_;
};

std::chrono::milliseconds env_ms(const char* name) {
  return std::chrono::milliseconds(std::atol(std::getenv(name)));
}

TEST(CtrlCScenario, RunsWhenStartedAsAChild) {
  const char* scenario = std::getenv("QUELT_CTRL_C_SCENARIO");
  if (scenario == nullptr) GTEST_SKIP() << "only run as the child of the Ctrl+C tests";
  const std::filesystem::path dir = std::getenv("QUELT_CTRL_C_DIR");
  auto core = std::make_shared<RecordingCore>(dir, env_ms("QUELT_CTRL_C_STANDBY_MS"),
                                              std::getenv("QUELT_CTRL_C_GATE_HELD") != nullptr);
  EngineStopOptions stop{.search = {}, .sleep = [](std::chrono::milliseconds) {}};
  CtrlCSettings settings{.data_dir = dir,
                         .core = core,
                         .cleanup_limit = env_ms("QUELT_CTRL_C_LIMIT_MS"),
                         .report_look_limit = kHangBound,
                         .forced_exit_look_limit = kHangBound};
  if (std::getenv("QUELT_CTRL_C_LOOK_HANGS") != nullptr) {
    // A look through all processes that never answers (a machine full of
    // processes to judge), given the program's own limits.
    stop.find_folder_engines = [](const std::filesystem::path&, std::uint32_t) {
      std::promise<void>().get_future().wait();
      return std::optional<std::vector<engine::LaunchedProcess>>();
    };
    settings.report_look_limit = CtrlCSettings{}.report_look_limit;
    settings.forced_exit_look_limit = CtrlCSettings{}.forced_exit_look_limit;
  }
  settings.stop = std::move(stop);
  auto registered = register_ctrl_c_handler(std::move(settings));
  if (!registered) std::_Exit(3);
  core.reset();
  if (std::string_view(scenario) == "prompt" || std::string_view(scenario) == "list") {
    auto terminal = PromptTerminal::open_controlling();
    if (!terminal) std::_Exit(4);
    if (std::string_view(scenario) == "prompt") {
      static_cast<void>(prompt_text(*terminal, {.prompt = "邮箱"}));
    } else {
      const std::vector<std::string> items = {"是", "否"};
      static_cast<void>(select_from_list(*terminal, items, {.prompt = "开启 TUN 模式?"}));
    }
    std::_Exit(5);  // the handler ends the process before the prompt returns
  }
  std::fputs("ready\n", stdout);
  std::fflush(stdout);
  while (true) ::pause();
}

struct Scenario {
  std::chrono::milliseconds standby_delay{0};
  std::chrono::milliseconds cleanup_limit = kHangBound;
  // Otherwise every look answers, however long it takes.
  bool look_hangs = false;
  bool gate_held = false;
};

class CtrlCTest : public ::testing::Test {
 protected:
  CtrlCTest() { fakes_.add_script("sudo", "#!/bin/sh\nexit 1\n"); }

  void store(bool connected, std::uint16_t api_port) {
    CliConfig config;
    config.port = 7890;
    config.api_port = api_port;
    config.connected = connected;
    config.binary_path = "/opt/q/mihomo";
    ASSERT_TRUE(config.save(dir_.path()));
  }

  process::SpawnOptions child_options(std::string_view name, const Scenario& scenario) {
    process::SpawnOptions options{.stdin_mode = process::Stdio::null(),
                                  .stdout_mode = process::Stdio::pipe(),
                                  .stderr_mode = process::Stdio::pipe()};
    options.env_set = {{"QUELT_CTRL_C_SCENARIO", std::string(name)},
                       {"QUELT_CTRL_C_DIR", dir_.path().string()},
                       {"QUELT_CTRL_C_STANDBY_MS", std::to_string(scenario.standby_delay.count())},
                       {"QUELT_CTRL_C_LIMIT_MS", std::to_string(scenario.cleanup_limit.count())}};
    if (scenario.look_hangs) options.env_set.emplace_back("QUELT_CTRL_C_LOOK_HANGS", "1");
    if (scenario.gate_held) options.env_set.emplace_back("QUELT_CTRL_C_GATE_HELD", "1");
    return options;
  }

  struct Ended {
    process::ExitStatus status;
    std::string out;
    std::string err;
  };

  // Starts the child, waits until it is ready, sends it SIGINT `times`
  // times (each after the child printed what the previous one starts) and
  // collects everything it wrote.
  Ended interrupt(const Scenario& scenario, int times = 1) {
    auto child =
        process::spawn({"/proc/self/exe", kCtrlCScenarioFilter}, child_options("plain", scenario));
    EXPECT_TRUE(child.has_value());
    auto out = child->take_stdout();
    auto err = child->take_stderr();
    std::string seen;
    for (std::string expected : {"ready", "正在清理后台引擎"}) {
      while (seen.find(expected) == std::string::npos) {
        auto line = out->read_line();
        if (!line || !*line) break;
        seen += **line;
      }
      if (times-- == 0) break;
      ::kill(child->pid(), SIGINT);
    }
    auto rest = out->read_to_end();
    auto errors = err->read_to_end();
    auto status = child->wait();
    // The child's test runner prints its own lines before the scenario's.
    const std::string out_text = seen + rest.value_or("");
    const auto start = std::min(out_text.find("ready\n"), out_text.size());
    return {.status = *status, .out = out_text.substr(start), .err = errors.value_or("")};
  }

  bool recorded(std::string_view name) const { return std::filesystem::exists(dir_ / name); }

  TempDir dir_;
  testing::FakePath fakes_;
  // Run as root, the stop acts for the account that ran sudo.
  testing::EnvGuard sudo_uid_{"SUDO_UID", "1234"};
};

const std::string kCleaning =
    fmt::format("\n  正在清理后台引擎（最多 {} 秒，再按一次 Ctrl+C 立即退出）...\n",
                std::chrono::duration_cast<std::chrono::seconds>(kHangBound).count());

TEST_F(CtrlCTest, FirstCtrlCCleansUpAndEndsWith130KeepingARecordedConnection) {
  struct Row {
    bool connected;
    bool engine_runs;  // the engine of an earlier run, recorded
    bool engine_stopped;
  };
  const Row rows[] = {{true, true, false}, {false, true, true}, {false, false, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::Message()
                 << "connected=" << row.connected << " engine runs=" << row.engine_runs);
    std::filesystem::remove(dir_ / "engine-stopped");
    std::filesystem::remove(dir_ / "mihomo/engine.launch");
    std::optional<EngineOfAnEarlierRun> engine;
    if (row.engine_runs) {
      engine.emplace(dir_.path());
      ASSERT_TRUE(engine->started());
    }
    store(row.connected, row.engine_runs ? engine->api_port() : 1);
    const auto ended = interrupt({});
    EXPECT_EQ(ended.status.code(), 130);
    EXPECT_EQ(ended.out, "ready\n" + kCleaning + "  已退出\n");
    EXPECT_EQ(ended.err, "");  // no prompt had changed the terminal
    EXPECT_TRUE(recorded("standby-stopped"));
    EXPECT_EQ(recorded("engine-stopped"), row.engine_stopped);
    // The stopped engine ends (the clean-up's pauses do not really pass, so
    // perhaps only after it); a recorded connection's engine is never
    // signalled and keeps running.
    if (engine && row.engine_stopped) {
      EXPECT_TRUE(testing::eventually([&] { return engine->engine()->exited().has_value(); }));
    } else if (engine) {
      EXPECT_FALSE(engine->engine()->exited().has_value());
    }
  }
}

TEST_F(CtrlCTest, ACleanupPastTheLimitReportsWhatIsLeft) {
  store(false, 1);
  testing::EngineStandIn one(dir_ / "mihomo");
  testing::EngineStandIn two(dir_ / "mihomo");
  ASSERT_TRUE(one.started() && two.started());
  const auto [first, second] = std::minmax({one.pid(), two.pid()});
  const auto ended = interrupt({.standby_delay = 20s, .cleanup_limit = 300ms});
  EXPECT_EQ(ended.status.code(), 130);
  EXPECT_EQ(ended.out, "ready\n\n  正在清理后台引擎（最多 1 秒，再按一次 Ctrl+C 立即退出）...\n");
  EXPECT_EQ(ended.err, fmt::format("\n  ⚠️  清理超时，后台引擎仍在运行：\n"
                                   "     进程: mihomo (pid {0}, {1})\n"
                                   "     端口: 代理 7890 / API 1\n"
                                   "     手动清理: sudo kill {0} {1}\n",
                                   first, second));
}

// The report is out in time even when the look through all processes never
// answers: it names the engines known by their own PIDs (here the launch
// record's), not the one only that look would find.
TEST_F(CtrlCTest, AReportWhoseLookHangsNamesTheEnginesKnownByPid) {
  const EngineOfAnEarlierRun recorded(dir_.path());
  ASSERT_TRUE(recorded.started());
  testing::EngineStandIn unrecorded(dir_ / "mihomo");
  ASSERT_TRUE(unrecorded.started());
  store(false, recorded.api_port());
  const auto ended = interrupt({.standby_delay = 20s, .cleanup_limit = 300ms, .look_hangs = true});
  EXPECT_EQ(ended.status.code(), 130);
  EXPECT_EQ(ended.err, fmt::format("\n  ⚠️  清理超时，后台引擎仍在运行：\n"
                                   "     进程: mihomo (pid {0})\n"
                                   "     端口: 代理 7890 / API {1}\n"
                                   "     手动清理: sudo kill {0}\n",
                                   recorded.engine()->pid(), recorded.api_port()));
}

TEST_F(CtrlCTest, WithoutAnEngineProcessFoundTheReportNamesNoProcessIds) {
  store(false, 1);
  const auto ended = interrupt({.standby_delay = 20s, .cleanup_limit = 300ms});
  EXPECT_EQ(ended.status.code(), 130);
  EXPECT_NE(ended.err.find("     进程: mihomo（pid 未能确认）\n"), std::string::npos) << ended.err;
}

TEST_F(CtrlCTest, SecondCtrlCEndsAtOnceWithTheForcedExitLines) {
  store(false, 1);
  testing::EngineStandIn engine(dir_ / "mihomo");
  ASSERT_TRUE(engine.started());
  const auto ended = interrupt({.standby_delay = 20s}, 2);
  EXPECT_EQ(ended.status.code(), 130);
  EXPECT_EQ(ended.out, "ready\n" + kCleaning);
  EXPECT_EQ(ended.err, fmt::format("\n  已强制退出，后台引擎可能仍在运行。\n"
                                   "     手动清理: sudo kill {}\n",
                                   engine.pid()));
}

// A connect saving its connection holds the spawn gate the clean-up shuts:
// the watchdog still reports at its limit, and a second Ctrl+C still ends
// the program at once, long before the gate is let go.
TEST_F(CtrlCTest, AHeldSpawnGateDelaysNeitherTheReportNorTheSecondCtrlC) {
  store(false, 1);
  testing::EngineStandIn engine(dir_ / "mihomo");
  ASSERT_TRUE(engine.started());

  const auto reported = interrupt({.cleanup_limit = 300ms, .gate_held = true});
  EXPECT_EQ(reported.status.code(), 130);
  EXPECT_EQ(reported.out,
            "ready\n\n  正在清理后台引擎（最多 1 秒，再按一次 Ctrl+C 立即退出）...\n");
  EXPECT_EQ(reported.err, fmt::format("\n  ⚠️  清理超时，后台引擎仍在运行：\n"
                                      "     进程: mihomo (pid {0})\n"
                                      "     端口: 代理 7890 / API 1\n"
                                      "     手动清理: sudo kill {0}\n",
                                      engine.pid()));

  const auto forced = interrupt({.gate_held = true}, 2);
  EXPECT_EQ(forced.status.code(), 130);
  EXPECT_EQ(forced.out, "ready\n" + kCleaning);
  EXPECT_EQ(forced.err, fmt::format("\n  已强制退出，后台引擎可能仍在运行。\n"
                                    "     手动清理: sudo kill {}\n",
                                    engine.pid()));
}

// Ctrl+C from outside (SIGINT while the prompt has the terminal raw) or
// typed at the prompt (byte 3, which the prompt raises as SIGINT): the
// prompt never returns to its caller, and the exit puts the terminal back.
TEST_F(CtrlCTest, CtrlCDuringAPromptEndsWith130PuttingTheTerminalBack) {
  store(false, 1);
  enum class Via { Signal, Key };
  struct Row {
    std::string scenario;
    std::string drawn;  // on the terminal once the prompt waits for a key
    Via via;
  };
  const Row rows[] = {{"prompt", "邮箱: ", Via::Signal},
                      {"list", "> 是", Via::Signal},
                      {"prompt", "邮箱: ", Via::Key},
                      {"list", "> 是", Via::Key}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.scenario + (row.via == Via::Key ? " typed" : " signalled"));
    auto options = child_options(row.scenario, {});
    testing::PtyDriver pty({"/proc/self/exe", kCtrlCScenarioFilter}, {.env_set = options.env_set});
    ASSERT_TRUE(pty.wait_for_output(row.drawn));
    ASSERT_FALSE(pty.terminal_mode().c_lflag & ICANON);  // the prompt has the terminal raw
    if (row.via == Via::Key) {
      pty.send("\x03");
    } else {
      ::kill(pty.pid(), SIGINT);
    }
    const auto status = pty.wait_exit();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code(), 130);
    EXPECT_TRUE(pty.wait_for_output("已退出"));
    const auto mode = pty.terminal_mode();
    EXPECT_TRUE((mode.c_lflag & ICANON) && (mode.c_lflag & ECHO) && (mode.c_lflag & ISIG));
    // A list hides the cursor; whether it is still open or erased itself,
    // the last word on the cursor shows it.
    const std::string output = pty.output();
    const std::size_t hidden = output.rfind("\x1b[?25l");
    const std::size_t shown = output.rfind("\x1b[?25h");
    if (row.scenario == "list") {
      ASSERT_NE(hidden, std::string::npos);
      EXPECT_TRUE(shown != std::string::npos && shown > hidden);
    } else {
      EXPECT_EQ(hidden, std::string::npos);
      EXPECT_EQ(shown, std::string::npos);
    }
  }
}

}  // namespace
}  // namespace quelt::cli
