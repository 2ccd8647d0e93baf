#pragma once
// A test fixture on the stage of the demo: quelt-cli on a pseudo-terminal,
// driven as a user drives it (demo_stage.h, screen_session.h).

#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/engine/launch_paths.h"
#include "e2e/demo_stage.h"
#include "e2e/screen_session.h"
#include "platform/process.h"
#include "support/eventually.h"
#include "support/foreign_account.h"
#include "support/private_network.h"

namespace quelt::demo {

// The name of the program's copy in the stage.
inline constexpr std::string_view kProgramCopyName = "quelt-stage-cli";

class StageRoad : public ::testing::Test {
 protected:
  static inline const DemoPrograms kBuiltPrograms{.cli = QUELT_CLI_PROGRAM,
                                                  .engine = ENGINE_DOUBLE_PATH};

  void SetUp() override { use_stage(DemoStage::create(kBuiltPrograms)); }

  // SetUp for roads whose program must find a port of a fixed number free
  // (mihomo's usual control port), which another run on the machine may
  // hold: the stage in a network of the road's own, where every port is
  // free and none is another run's. The machine-wide claim of the standby
  // engine's ports is left out: it would hold nothing there, and no other
  // run reaches those ports. Skips where the machine gives no network of
  // one's own.
  void set_up_on_private_network() {
    network_.emplace();
    if (!network_->failure().empty()) {
      GTEST_SKIP() << "the road needs a network of its own (root, network namespaces): "
                   << network_->failure();
    }
    use_stage(DemoStage::set_up(kBuiltPrograms));
  }

  void use_stage(std::expected<std::unique_ptr<DemoStage>, std::string> made) {
    ASSERT_TRUE(made.has_value()) << made.error();
    stage_ = std::move(*made);
    program_ = stage_->cli();
  }

  // The program started, up to its main menu; its environment is the
  // stage's with `extra_env` added (inherited by the engines it starts).
  void start(const std::vector<std::pair<std::string, std::string>>& extra_env = {}) {
    auto env = stage_->program_env();
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<std::string> argv = launcher_;
    argv.push_back(program_.string());
    session_ = std::make_unique<ScreenSession>(argv, std::move(env));
    ASSERT_TRUE(session_->started());
    ASSERT_TRUE(session_->wait_for_text(kMenuHeading));
  }

  // The rows of one menu action: waits until the main menu is back (shown
  // once more than `menus_before`, its count when the action began), then
  // the rows not yet taken, through it.
  std::vector<std::string> rows_until_menu(std::size_t menus_before,
                                           std::chrono::milliseconds limit) {
    EXPECT_TRUE(session_->wait_for_count(kMenuHeading, menus_before + 1, limit))
        << session_->screen();
    return session_->take_new_rows(kMenuHeading);
  }

  void answer(std::string_view prompt, std::string_view text) {
    ASSERT_TRUE(session_->wait_for_text(prompt)) << session_->screen();
    session_->type(std::string(text) + "\r");
  }

  // Chooses 登录 and types the stage account's e-mail and password.
  void type_login() {
    ASSERT_TRUE(session_->choose("登录"));
    answer("邮箱", DemoStage::kEmail);
    answer("密码", DemoStage::kPassword);
  }

  // Logs in, then tests the delays from the menu: the login's delay test
  // and 测速 each measure both nodes.
  void log_in_and_measure(std::chrono::milliseconds limit) {
    type_login();
    ASSERT_TRUE(session_->wait_for_text("  排名:", limit)) << session_->screen();
    EXPECT_TRUE(both_measured(session_->take_new_rows("  排名:"))) << session_->screen();
    ASSERT_TRUE(session_->wait_for_text("> 连接代理", limit)) << session_->screen();
    ASSERT_TRUE(session_->choose("测速")) << session_->screen();
    ASSERT_TRUE(session_->wait_for_count("  排名:", 2, limit)) << session_->screen();
    EXPECT_TRUE(both_measured(session_->take_new_rows("  排名:"))) << session_->screen();
  }

  // Connects in system-proxy, rule mode on the fastest node; the program
  // ends (with 0), its engine keeps running.
  void connect_and_leave(std::chrono::milliseconds limit) {
    for (std::string_view label :
         {"连接代理", "否 (系统代理模式)", "规则模式", "自动选择 (测速选最快)"}) {
      ASSERT_TRUE(session_->choose(label, limit)) << session_->screen();
    }
    ASSERT_TRUE(session_->wait_for_text("可管理连接", limit)) << session_->screen();
    const auto status = session_->wait_exit(limit);
    ASSERT_TRUE(status.has_value()) << session_->screen();
    EXPECT_TRUE(status->success()) << session_->screen();
  }

  // Chooses `label` and waits for the program to end with 0.
  void quit(std::string_view label) {
    ASSERT_TRUE(session_->choose(label));
    const auto status = session_->wait_exit();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->success());
  }

  // Quits through 退出; then nothing of the run may be left running.
  void quit_leaving_nothing() {
    const pid_t program = session_->pid();
    quit("退出");
    EXPECT_TRUE(testing::eventually([&] { return stage_->running_processes(program).empty(); },
                                    std::chrono::seconds(30)))
        << stage_->running_processes(program).size() << " processes of the run left";
  }

  // Both nodes of the stage measured among `rows` (a row "    NAME ... Nms"
  // each, as a delay test's ranking shows them).
  static bool both_measured(const std::vector<std::string>& rows) {
    int measured = 0;
    for (const std::string& row : rows) {
      if (row.starts_with("    local-") && row.ends_with("ms")) ++measured;
    }
    return measured == 2;
  }

  // The program and its library copied into the stage (again after an
  // uninstall removed them); start() runs the copy. The program takes its
  // data directory from its name: "~/.{name}".
  void install_program_copy(std::string_view name = kProgramCopyName) {
    const std::filesystem::path dir = stage_->root() / "program";
    std::filesystem::create_directories(dir);
    constexpr auto kReplace = std::filesystem::copy_options::overwrite_existing;
    std::filesystem::copy_file(stage_->cli(), dir / name, kReplace);
    std::filesystem::copy_file(stage_->cli().parent_path() / cli::kProgramLibraryName,
                               dir / cli::kProgramLibraryName, kReplace);
    program_ = dir / name;
  }

  // The data directory of the copy named kProgramCopyName.
  std::filesystem::path copy_data_dir() const {
    return stage_->home() / ("." + std::string(kProgramCopyName));
  }

  // For roads that uninstall, which removes the program file it runs from:
  // the stage's data directory moved to the copy's, and the copy installed.
  void move_to_program_copy() {
    std::filesystem::rename(stage_->data_dir(), copy_data_dir());
    install_program_copy();
  }

  // For roads that run the program as the foreign account: its home (with
  // the data directory) made the account's, the directories of the programs
  // it runs open to it, and launcher_ set to run start()'s program as it.
  // Empty when done, else why the road cannot run here (no root, no
  // setpriv, a checkout other accounts may not enter).
  std::string hand_stage_to_foreign_account() {
    if (::geteuid() != 0) return "running the program as another account needs root";
    auto launcher = testing::foreign_account_command({});
    if (!launcher) return "setpriv is not installed (util-linux)";
    // Copies in the stage: the build's own files may lie in a checkout
    // other accounts cannot enter, and stay as they are.
    if (!program_.string().starts_with(stage_->root().string() + "/")) {
      install_program_copy(stage_->cli().filename().string());
    }
    const std::filesystem::path engine = stage_->engine_path();
    if (std::filesystem::is_symlink(engine)) {
      const std::filesystem::path target = std::filesystem::read_symlink(engine);
      std::filesystem::remove(engine);
      std::filesystem::copy_file(target, engine);
    }
    for (const std::filesystem::path& dir :
         {stage_->root(), engine.parent_path(), program_.parent_path()}) {
      testing::open_to_other_accounts(dir);
    }
    const std::filesystem::path bin = engine.parent_path();
    if (std::filesystem::exists(bin / "sudo")) {
      std::filesystem::permissions(
          bin / "sudo", std::filesystem::perms::others_exec | std::filesystem::perms::others_read,
          std::filesystem::perm_options::add);
    }
    const auto give = [](const std::filesystem::path& path) {
      return ::lchown(path.c_str(), testing::kForeignUid, testing::kForeignUid) == 0;
    };
    if (!give(stage_->home())) return "the stage's home cannot be given away";
    for (const auto& entry : std::filesystem::recursive_directory_iterator(stage_->home())) {
      if (!give(entry.path())) return "the stage's home cannot be given away";
    }
    for (const std::filesystem::path& program : {program_, engine}) {
      std::vector<std::string> test_x = *launcher;
      test_x.insert(test_x.end(), {"/usr/bin/test", "-x", program.string()});
      auto ran = process::run(test_x, {.stdin_mode = process::Stdio::null()},
                              std::chrono::seconds(30));
      if (!ran || !ran->status.success()) return "the stage is closed to other accounts";
    }
    launcher_ = std::move(*launcher);
    return {};
  }

  // The road's own network, when it has one; left last, once every
  // process and server of the road is gone.
  std::optional<testing::PrivateNetwork> network_;
  std::unique_ptr<DemoStage> stage_;
  // What start() runs: the build's quelt-cli unless a road installs another.
  std::filesystem::path program_;
  // What start() puts before the program: a command that runs it as another
  // account, for roads that need one.
  std::vector<std::string> launcher_;
  std::unique_ptr<ScreenSession> session_;
};

}  // namespace quelt::demo
