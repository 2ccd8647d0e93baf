// quelt-cli run as root, without sudo and under `sudo -E`, beside processes
// that are not its own: mihomo run from the engine's own file with its own
// configuration and ports (as a system service runs it), and launch records
// in the data directory that name other programs, of root's and of another
// account's. Every stop succeeds, those processes keep running, none of
// them is named for the user to kill, and a record that names no engine of
// ours is removed.
//
// `uninstall` removes the program file it runs from and the completion file
// of its name under /etc/bash_completion.d, so these roads run a copy of the
// program under a name of its own, from a directory of the stage (its data
// directory is named after it).

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/engine/launch_paths.h"
#include "e2e/demo_stage.h"
#include "e2e/screen_session.h"
#include "e2e/stage_road.h"
#include "engine_double/engine_double_harness.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "support/env_guard.h"
#include "support/eventually.h"
#include "support/foreign_account.h"

namespace quelt::demo {
namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

constexpr std::chrono::seconds kRootRoadWait{120};
constexpr std::chrono::seconds kUninstallLimit{60};
constexpr std::string_view kProgramCopyName = "quelt-stage-cli";
constexpr std::string_view kSleep = "/bin/sleep";

// What a stop shows when it takes a process that is not its own for an
// engine it could not end.
constexpr std::string_view kStopFailureTexts[] = {"仍在运行", "残留的引擎进程", "sudo kill",
                                                  "pkill"};

void expect_no_stop_failure(const std::string& shown) {
  for (std::string_view failure : kStopFailureTexts) {
    EXPECT_EQ(shown.find(failure), std::string::npos) << failure << " in:\n" << shown;
  }
}

// Field 22 of /proc/PID/stat: the process's start time in clock ticks.
std::uint64_t start_ticks(pid_t pid) {
  std::ifstream file(fmt::format("/proc/{}/stat", pid));
  const std::string stat{std::istreambuf_iterator<char>(file), {}};
  // Fields from the 3rd on follow the name's closing parenthesis.
  std::istringstream fields(stat.substr(stat.rfind(')') + 1));
  std::string field;
  for (int number = 3; number <= 22; ++number) fields >> field;
  return std::stoull(field);
}

class RootStop : public StageRoad {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "runs as root";
    StageRoad::SetUp();
    if (HasFatalFailure()) return;
    std::filesystem::rename(stage_->data_dir(), data_dir());
    install_program_copy();
  }

  std::filesystem::path data_dir() const {
    return stage_->home() / fmt::format(".{}", kProgramCopyName);
  }
  std::filesystem::path engine_data_dir() const { return data_dir() / "mihomo"; }

  // The program and its library, copied into the stage (again after an
  // uninstall removed them); start() runs the copy.
  void install_program_copy() {
    const std::filesystem::path dir = stage_->root() / "program";
    std::filesystem::create_directories(dir);
    constexpr auto kReplace = std::filesystem::copy_options::overwrite_existing;
    std::filesystem::copy_file(stage_->cli(), dir / kProgramCopyName, kReplace);
    std::filesystem::copy_file(stage_->cli().parent_path() / cli::kProgramLibraryName,
                               dir / cli::kProgramLibraryName, kReplace);
    program_ = dir / kProgramCopyName;
  }

  // `PROGRAM uninstall` in the program's environment with `extra_env`,
  // answering nothing (the data directory stays).
  process::Output uninstall(const Env& extra_env = {}) {
    Env env = stage_->program_env();
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    auto ran = process::run({program_.string(), "uninstall"},
                            {.stdin_mode = process::Stdio::null(), .env_set = std::move(env)},
                            kUninstallLimit);
    if (!ran) {
      ADD_FAILURE() << "uninstall: " << ran.error().message();
      return {.status = process::ExitStatus::from_wait_status(0xff00)};
    }
    return std::move(*ran);
  }

  // Logs the stage account in and connects in system-proxy, rule mode on
  // the fastest node; the program ends, its engine keeps running.
  void log_in_and_connect() {
    start();
    type_login();
    ASSERT_TRUE(session_->wait_for_text("> 连接代理", kRootRoadWait)) << session_->screen();
    connect_and_leave();
  }

  void connect_and_leave() {
    for (std::string_view label :
         {"连接代理", "否 (系统代理模式)", "规则模式", "自动选择 (测速选最快)"}) {
      ASSERT_TRUE(session_->choose(label, kRootRoadWait)) << session_->screen();
    }
    const auto ended = session_->wait_for_any({"可管理连接", "本次连接已终止"}, kRootRoadWait);
    ASSERT_EQ(ended, 0u) << session_->screen();
    const auto status = session_->wait_exit();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->success()) << session_->screen();
    expect_no_stop_failure(session_->screen());
  }

  // Chooses `label` and waits for `done` or `failed`, whichever comes.
  void run_step(std::string_view label, std::string_view done, std::string_view failed) {
    ASSERT_TRUE(session_->choose(label, kRootRoadWait)) << session_->screen();
    const auto shown = session_->wait_for_any({done, failed}, kRootRoadWait);
    ASSERT_EQ(shown, 0u) << session_->screen();
  }

  // The stop is run as root without sudo, even from a shell that has one.
  testing::EnvGuard no_sudo_uid_{"SUDO_UID", std::nullopt};
  testing::EnvGuard no_sudo_user_{"SUDO_USER", std::nullopt};
};

// mihomo as another program of root's runs it from the same file: its own
// configuration, data directory, ports and HOME, unknown to quelt-cli.
class ForeignEngine {
 public:
  ForeignEngine(const std::filesystem::path& engine, const std::filesystem::path& dir)
      : api_port_(testing::free_port()) {
    std::filesystem::create_directories(dir / "data");
    auto child = process::spawn({engine.string(), "-f", "-", "-d", (dir / "data").string()},
                                {.stdin_mode = process::Stdio::pipe(),
                                 .stdout_mode = process::Stdio::null(),
                                 .stderr_mode = process::Stdio::null(),
                                 .session = process::Session::New,
                                 .env_set = {{"HOME", dir.string()}}});
    if (!child) {
      ADD_FAILURE() << "spawn " << engine << ": " << child.error().message();
      return;
    }
    child_.emplace(std::move(*child));
    const auto written = child_->write_stdin(
        fmt::format("mixed-port: {}\nexternal-controller: 127.0.0.1:{}\nsecret: {}\n",
                    testing::free_port(), api_port_, kSecret),
        testing::kWaitLimit);
    EXPECT_TRUE(written.has_value()) << written.error().message();
  }

  pid_t pid() const { return child_ ? child_->pid() : -1; }
  // Running, and answering on its control port.
  bool serving() {
    if (!child_) return false;
    const auto ended = child_->try_wait();
    if (!ended || ended->has_value()) return false;
    const auto version = testing::api_request(api_port_, "GET", "/version", kSecret);
    return version && version->status == 200;
  }

 private:
  static constexpr std::string_view kSecret = "service-secret";
  std::uint16_t api_port_;
  std::optional<process::Child> child_;  // killed and reaped when the test ends
};

// The foreign engine through connect, 断开连接, 退出登录, a second connect and
// uninstall: each succeeds as if it were not there, and it still serves.
TEST_F(RootStop, AnEngineRunFromTheSameFileByAnotherProgramIsLeftAloneByEveryStop) {
  ForeignEngine service(stage_->engine_path(), stage_->root() / "service");
  ASSERT_TRUE(testing::eventually([&] { return service.serving(); }, testing::kWaitLimit));

  ASSERT_NO_FATAL_FAILURE(log_in_and_connect());
  start();
  ASSERT_NO_FATAL_FAILURE(run_step("断开连接", "  ✅ 已断开", "断开失败"));
  ASSERT_NO_FATAL_FAILURE(run_step("退出登录", "  ✅ 已退出登录", "引擎进程仍在运行"));
  type_login();
  ASSERT_TRUE(session_->wait_for_text("> 连接代理", kRootRoadWait)) << session_->screen();
  ASSERT_NO_FATAL_FAILURE(connect_and_leave());

  const process::Output uninstalled = uninstall();
  EXPECT_EQ(uninstalled.status.code(), 0) << uninstalled.out << uninstalled.err;
  EXPECT_NE(uninstalled.out.find("  ✅ 引擎已停止\n"), std::string::npos) << uninstalled.out;
  expect_no_stop_failure(uninstalled.out + uninstalled.err);

  // quelt-cli's own engine is gone; the other one still serves.
  EXPECT_TRUE(testing::eventually([&] { return stage_->running_processes().empty(); },
                                  std::chrono::seconds(30)))
      << stage_->running_processes().size() << " processes of the run left";
  EXPECT_TRUE(service.serving()) << "PID " << service.pid();
}

// Who runs the stop: root without sudo, or root under `sudo -E` for the
// other account (real uid 0, SUDO_UID that account's, HOME kept).
enum class Invoker { PlainRoot, SudoForOtherAccount };

struct StaleRecordCase {
  std::string_view name;
  Invoker invoker;
  // Whose sleep engine.launch names (the other names the other's), and
  // whose file engine.launch is.
  bool engine_record_names_root_sleep;
  std::uint32_t engine_record_owner;
};

// Launch records in the exact form an engine start writes, with the real
// start times, naming `sleep` processes: none is ours, so uninstall removes
// both, signals nothing and advises nothing.
TEST_F(RootStop, RecordsNamingOtherProgramsAreRemovedAndNothingIsSignalledOrAdvised) {
  const StaleRecordCase cases[] = {
      {"plain root; engine.launch names root's sleep", Invoker::PlainRoot, true, 0},
      {"plain root; engine.launch names the other account's sleep", Invoker::PlainRoot, false, 0},
      {"sudo -E; root's engine.launch names root's sleep", Invoker::SudoForOtherAccount, true, 0},
      {"sudo -E; the account's own engine.launch names its sleep", Invoker::SudoForOtherAccount,
       false, testing::kForeignUid},
  };
  std::filesystem::create_directories(engine_data_dir());
  for (const StaleRecordCase& row : cases) {
    SCOPED_TRACE(row.name);
    auto root_sleep =
        process::spawn({std::string(kSleep), "600"}, {.stdin_mode = process::Stdio::null()});
    ASSERT_TRUE(root_sleep.has_value()) << root_sleep.error().message();
    testing::ForeignProcess account_sleep({std::string(kSleep), "600"});
    ASSERT_TRUE(account_sleep.available());

    const pid_t engine_named =
        row.engine_record_names_root_sleep ? root_sleep->pid() : account_sleep.pid();
    const pid_t root_named =
        row.engine_record_names_root_sleep ? account_sleep.pid() : root_sleep->pid();
    const auto engine_record = engine_data_dir() / "engine.launch";
    const auto root_record = engine_data_dir() / "mihomo-root.launch";
    ASSERT_TRUE(fs::write_file_atomic(
        engine_record, fmt::format("{} {} {} {}\n", engine_named, start_ticks(engine_named),
                                   stage_->proxy_port(), stage_->api_port())));
    ASSERT_EQ(::chown(engine_record.c_str(), row.engine_record_owner, row.engine_record_owner), 0);
    ASSERT_TRUE(fs::write_file_atomic(root_record,
                                      fmt::format("{} {}\n", root_named, start_ticks(root_named))));

    install_program_copy();
    Env env;
    if (row.invoker == Invoker::SudoForOtherAccount) {
      env.emplace_back("SUDO_UID", std::to_string(testing::kForeignUid));
    }
    const process::Output uninstalled = uninstall(env);
    EXPECT_EQ(uninstalled.status.code(), 0) << uninstalled.out << uninstalled.err;
    expect_no_stop_failure(uninstalled.out + uninstalled.err);

    EXPECT_FALSE(std::filesystem::exists(engine_record));
    EXPECT_FALSE(std::filesystem::exists(root_record));
    const auto root_sleep_ended = root_sleep->try_wait();
    EXPECT_TRUE(root_sleep_ended && !root_sleep_ended->has_value()) << "root's sleep was ended";
    EXPECT_TRUE(account_sleep.running()) << "the other account's sleep was ended";
  }
}

}  // namespace
}  // namespace quelt::demo
