/*
 * Tests cmd_uninstall both in process and as a separate run of the built program. The fixture lays
 * out an installation under a temporary root and points HOME at a fake root home. The yes/no
 * answer is fed through a memory-backed FILE, and each run captures stdout and stderr. The cases
 * check what was deleted, kept or rewritten: the data question, the proxy marker, and wrapper
 * lines in the start-up files of the user and of the sudo user. Further cases check that names
 * follow the invoked program file and that a failed step ends with a warning and exit code 1.
 */
#include "cli/commands/uninstall.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>

#include "cli/engine/launch_paths.h"
#include "cli/shell/proxy_marker.h"
#include "platform/process.h"
#include "run_cli_process.h"
#include "support/engine_stand_in.h"
#include "support/env_guard.h"
#include "support/fake_path.h"
#include "support/temp_dir.h"

namespace quelt::cli {
namespace {

using testing::TempDir;

// The exact wrapper line. Only a line holding just this, apart from its line ending, is removed
// from a start-up file.
constexpr char kWrapper[] = "eval \"$(qc shell-init)\"";

// An installation of "qc" laid out in a temporary directory: program,
// library and engine in bin/, the completion, a data directory, and the
// homes of root and of the user behind sudo.
class UninstallTest : public ::testing::Test {
 protected:
  // The fake pgrep exits 1, the status pgrep gives when nothing matches, so a lookup finds no
  // engine unless a test starts one.
  UninstallTest() {
    for (const auto* name :
         {"bin/qc", "bin/quelt-cli-program.so", "bin/mihomo", "completion/qc", "data/a8f3d2c1"}) {
      std::filesystem::create_directories((root_ / name).parent_path());
      testing::write_text_file(root_ / name, "x");
    }
    std::filesystem::create_directories(root_ / "root-home");
    std::filesystem::create_directories(root_ / "ana-home");
    fakes_.add_script("pgrep", "#!/bin/sh\nexit 1\n");
  }

  // fmemopen reads straight from the buffer of answers_, so the string is a member that lives as
  // long as the stream. The reset closes any previous stream once the new one is open.
  UninstallSettings settings(const std::string& answer) {
    answers_ = answer;
    answer_file_.reset(fmemopen(answers_.data(), answers_.size(), "r"));
    return {
        .program_name = "qc",
        .data_dir = root_ / "data",
        .program_dir = root_ / "bin",
        .completion_dir = root_ / "completion",
        .stop_core_engine = [this] { core_stopped_ = true; },
        .home_of_user = [this](const std::string& user) -> std::optional<std::filesystem::path> {
          // "same" maps to root's own home, so one home is reached through both HOME and
          // SUDO_USER. Any other user has no home.
          if (user == "ana") return root_ / "ana-home";
          if (user == "same") return root_ / "root-home";
          return std::nullopt;
        },
        .stop = {.search = {}, .sleep = [](std::chrono::milliseconds) {}},
        .answers = answer_file_.get()};
  }

  struct Ran {
    bool ok = false;
    std::string out{};
    std::string err{};
  };
  Ran uninstall(const std::string& answer) { return uninstall_with(settings(answer)); }
  // Both streams are captured around the single call, so each test compares exactly what the
  // uninstall printed.
  Ran uninstall_with(const UninstallSettings& with) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const bool ok = cmd_uninstall(with);
    Ran ran{.ok = ok};
    ran.out = ::testing::internal::GetCapturedStdout();
    ran.err = ::testing::internal::GetCapturedStderr();
    return ran;
  }

  std::string path(std::string_view name) const { return (root_ / name).string(); }

  TempDir root_;
  testing::FakePath fakes_;
  // These guards are declared after root_, so HOME can be built from it. SUDO_USER is cleared, and
  // a test sets it only when it wants a second user's home.
  testing::EnvGuard home_{"HOME", (root_ / "root-home").string()};
  testing::EnvGuard sudo_user_{"SUDO_USER", std::nullopt};
  std::string answers_;
  // fclose is the deleter, so the stream closes when settings replaces it or when the fixture
  // ends.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> answer_file_{nullptr, &std::fclose};
  bool core_stopped_ = false;
};

TEST_F(UninstallTest, RemovesEverythingWhenTheAnswerIsY) {
  // Spaces around the Y are trimmed, and the capital letter still counts as yes.
  const auto ran = uninstall(" Y \n");
  EXPECT_TRUE(ran.ok) << ran.err;
  // Expected order: engine stop, completion, the data question with its deletion, then the program
  // and its library. The question ends without a newline, so the result line follows it directly.
  EXPECT_EQ(ran.out,
            "\n  qc 卸载\n\n  ⏹️  停止代理引擎...\n  ✅ 引擎已停止\n"
            "  ✅ 已删除 bash 补全\n"
            "  是否删除配置和日志 (" +
                path("data") +
                ")? [y/N] "
                "  ✅ 已删除 " +
                path("data") +
                "\n"
                "  ✅ 已删除 " +
                path("bin/qc") +
                "\n"
                "  ✅ 已删除 " +
                path("bin/quelt-cli-program.so") +
                "\n"
                "\n  ✅ 卸载完成！\n\n");
  EXPECT_EQ(ran.err, "");
  EXPECT_TRUE(core_stopped_);
  EXPECT_FALSE(std::filesystem::exists(root_ / "data"));
  // The engine binary beside the program is the user's own.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root_ / "bin"),
                          std::filesystem::directory_iterator()),
            1);
  // The engine binary keeps its content, not only its name.
  EXPECT_EQ(testing::read_text_file(root_ / "bin/mihomo"), "x");
}

// Kept data keeps no proxy marker once the engine is seen gone: a shell
// running the wrapper then drops its proxy variables. While an engine runs
// on, its port is still served and the marker stays.
TEST_F(UninstallTest, TheProxyMarkerGoesWithTheEngineWhenTheDataStays) {
  // sudo is replaced by a script that fails, so no step can run the real one.
  fakes_.add_script("sudo", "#!/bin/sh\nexit 1\n");
  for (const bool engine_runs_on : {false, true}) {
    SCOPED_TRACE(engine_runs_on ? "an engine no signal reaches" : "no engine");
    // The marker is written again on each pass because the pass without an engine removes it.
    ASSERT_TRUE(write_proxy_marker(root_ / "data", 2080).has_value());
    std::optional<testing::EngineStandIn> engine;
    // The optional holds a running engine only on the second pass and ends with that iteration.
    if (engine_runs_on) engine.emplace(root_ / "data/mihomo");
    UninstallSettings with = settings("\n");
    // Sending returns an empty descriptor and reaches no process, so an engine started here keeps
    // running through the stop.
    with.stop.send_signal = [](const engine::LaunchProcess&, int) { return fs::UniqueFd(); };
    const auto ran = uninstall_with(with);
    // The stopped line must appear exactly when no engine is left running.
    EXPECT_EQ(ran.out.find("  ✅ 引擎已停止\n") == std::string::npos, engine_runs_on) << ran.out;
    EXPECT_EQ(std::filesystem::exists(proxy_marker_path(root_ / "data")), engine_runs_on);
    EXPECT_TRUE(std::filesystem::exists(root_ / "data/a8f3d2c1"));
  }
}

TEST_F(UninstallTest, OnlyASingleYRemovesTheData) {
  // Only a lone y after trimming deletes. "yes", "yy", an empty line, no input at all and "n" all
  // keep the data and print the kept line.
  for (const std::string answer : {"yes\n", "\n", "", "n\n", "yy\n"}) {
    SCOPED_TRACE(answer);
    const auto ran = uninstall(answer);
    EXPECT_NE(ran.out.find("  保留 " + path("data") + "\n"), std::string::npos) << ran.out;
    EXPECT_TRUE(std::filesystem::exists(root_ / "data/a8f3d2c1"));
  }
}

TEST_F(UninstallTest, TheQuestionNamesTheEngineInTheDataDirectory) {
  std::filesystem::create_directories(root_ / "data/engines");
  testing::write_text_file(root_ / "data/engines/mihomo", "engine");
  const auto ran = uninstall("y\n");
  // When data/engines holds an engine, its path relative to the data directory is added inside the
  // question's brackets.
  EXPECT_NE(ran.out.find("  是否删除配置和日志 (" + path("data") +
                         ", 含引擎 engines/mihomo)? [y/N]   ✅ 已删除 " + path("data") + "\n"),
            std::string::npos)
      << ran.out;
  EXPECT_FALSE(std::filesystem::exists(root_ / "data"));
}

TEST_F(UninstallTest, WrapperLinesLeaveEveryStartupFileOfBothUsers) {
  // With SUDO_USER set to ana, ana's home is cleaned as well as root's.
  testing::EnvGuard sudo_user("SUDO_USER", "ana");
  // The wrapper appears twice. Removing both lines with their newlines turns "W\nexport
  // A=1\r\nW\n\n# tail" into "export A=1\r\n\n# tail"; the other lines keep their own endings,
  // including CR.
  testing::write_text_file(root_ / "root-home/.bashrc",
                           kWrapper + std::string("\nexport A=1\r\n") + kWrapper + "\n\n# tail");
  // A final wrapper with no trailing newline is removed too, leaving "x=1\n".
  testing::write_text_file(root_ / "ana-home/.zshrc", std::string("x=1\n") + kWrapper);
  testing::write_text_file(root_ / "ana-home/.profile", "untouched\r\n");
  ::chmod((root_ / "root-home/.bashrc").c_str(), 0644);
  const auto ran = uninstall("n\n");
  EXPECT_TRUE(ran.ok) << ran.err;
  EXPECT_EQ(testing::read_text_file(root_ / "root-home/.bashrc"), "export A=1\r\n\n# tail");
  EXPECT_EQ(testing::read_text_file(root_ / "ana-home/.zshrc"), "x=1\n");
  EXPECT_EQ(testing::read_text_file(root_ / "ana-home/.profile"), "untouched\r\n");
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "root-home/.bashrc").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_NE(ran.out.find("  ✅ 已从 " + path("root-home/.bashrc") + " 移除 shell wrapper\n"),
            std::string::npos);
  EXPECT_NE(ran.out.find("  ✅ 已从 " + path("ana-home/.zshrc") + " 移除 shell wrapper\n"),
            std::string::npos);
  // A file without a wrapper is neither rewritten nor named in the output.
  EXPECT_EQ(ran.out.find(".profile"), std::string::npos);
}

// Runs bash -n, which only parses, with stdin null and a 30-second limit. A run that fails to
// start counts as a failure, and so does a non-zero status.
bool passes_bash_syntax_check(const std::filesystem::path& file) {
  auto checked = process::run({"bash", "-n", file.string()}, {.stdin_mode = process::Stdio::null()},
                              std::chrono::seconds(30));
  return checked && checked->status.success();
}

TEST_F(UninstallTest, OnlyTheStandaloneWrapperLineLeavesTheUsersStartupFiles) {
  const std::string profile = std::string("if command -v qc >/dev/null 2>&1; then\n  ") + kWrapper +
                              "\nfi\n[ -n \"$BASH\" ] && " + kWrapper + "\n";
  testing::write_text_file(root_ / "root-home/.profile", profile + kWrapper + "\nexport E=vi\n");
  const std::string bashrc_head = "alias qi='qc shell-init'\r\nexport A=1\r\n";
  testing::write_text_file(root_ / "root-home/.bashrc", bashrc_head + kWrapper + "\r\n# end\r\n");
  TempDir elsewhere;
  const std::string shared = std::string("x=1\n") + kWrapper + "\n";
  testing::write_text_file(elsewhere / "zshrc", shared);
  // .zshrc links out of the home, so its wrapper stays. The failure goes to stderr and makes the
  // run fail.
  std::filesystem::create_symlink(elsewhere / "zshrc", root_ / "root-home/.zshrc");

  const auto ran = uninstall("n\n");
  EXPECT_EQ(testing::read_text_file(root_ / "root-home/.profile"), profile + "export E=vi\n");
  EXPECT_EQ(testing::read_text_file(root_ / "root-home/.bashrc"), bashrc_head + "# end\r\n");
  EXPECT_EQ(testing::read_text_file(elsewhere / "zshrc"), shared);
  // Both rewritten files must still parse as bash, which shows the kept lines still form valid
  // scripts.
  for (const auto* name : {"root-home/.profile", "root-home/.bashrc"}) {
    EXPECT_TRUE(passes_bash_syntax_check(root_ / name)) << name;
  }
  EXPECT_NE(ran.out.find("  ⚠️  " + path("root-home/.profile") +
                         ":2 含 `qc shell-init` 但不是单独的 wrapper 行，已保留；"
                         "不再需要请手动编辑这一行\n"),
            std::string::npos)
      << ran.out;
  // The trailing space keeps ":4" from matching a longer line number such as ":40".
  for (const auto* left : {"root-home/.profile:4 ", "root-home/.bashrc:1 "}) {
    EXPECT_NE(ran.out.find(path(left)), std::string::npos) << left;
  }
  EXPECT_NE(ran.err.find("  ⚠️  " + path("root-home/.zshrc") + " 里的 wrapper 行未能删除: "),
            std::string::npos)
      << ran.err;
  EXPECT_FALSE(ran.ok);
}

TEST(UninstallSettingsOfProgram, NameEverythingAfterTheProgramFile) {
  // The name and directory come from the program file. The data directory is the home plus a dot
  // and that name.
  const auto of_file =
      UninstallSettings::of_program(process::ProgramFile{"/opt/q/bin", "qc"}, "/home/u");
  EXPECT_EQ(of_file.program_name, "qc");
  EXPECT_EQ(of_file.program_dir, "/opt/q/bin");
  EXPECT_EQ(of_file.data_dir, "/home/u/.qc");
  // With no program file known, fixed defaults are used: quelt-cli in /usr/local/bin, with a
  // matching dot-directory in the home.
  const auto unknown = UninstallSettings::of_program(std::nullopt, "/home/u");
  EXPECT_EQ(unknown.program_name, "quelt-cli");
  EXPECT_EQ(unknown.program_dir, "/usr/local/bin");
  EXPECT_EQ(unknown.data_dir, "/home/u/.quelt-cli");
}

// A copy of the built program with its library in "{root}/bin", to be
// uninstalled; returns the program's path.
std::filesystem::path install_copy(const std::filesystem::path& root) {
  const auto bin = root / "bin";
  std::filesystem::create_directories(bin);
  // The copy gets its own file name, so everything the uninstall derives from that name can be
  // told apart from "other".
  std::filesystem::copy_file(kCliProgram, bin / "qc-uninstall-copy");
  std::filesystem::copy_file(kCliProgram.parent_path() / kProgramLibraryName,
                             bin / kProgramLibraryName);
  return bin / "qc-uninstall-copy";
}

// A copy of the built program, started by another name: everything named
// after that other name stays, whatever the user answers.
TEST(UninstallStartedByAnotherName, DeletesNothingOfThatName) {
  TempDir root;
  const auto bin = install_copy(root.path()).parent_path();
  const auto home = root / "home";
  std::filesystem::create_directories(home / ".other");
  // Files named after "other", plus the engine binary; all of them must survive.
  for (const auto* mine : {"bin/other", "bin/mihomo", "home/.other/notes"}) {
    testing::write_text_file(root / mine, "mine");
  }
  testing::write_text_file(
      home / ".bashrc", "eval \"$(other shell-init)\"\neval \"$(qc-uninstall-copy shell-init)\"\n");
  testing::FakePath fakes;
  for (const auto* tool : {"pgrep", "pkill", "sudo"}) fakes.add_script(tool, "#!/bin/sh\nexit 1\n");

  // exec -a starts the copy with argv[0] "other" while $0 still holds the copy's real path. The
  // piped y answers yes to the data question. The three QUELT_ variables are set empty for this
  // run.
  const auto ran = process::run({"bash", "-c", "printf 'y\\n' | exec -a other \"$0\" uninstall",
                                 (bin / "qc-uninstall-copy").string()},
                                {.stdin_mode = process::Stdio::null(),
                                 .env_set = {{"HOME", home.string()},
                                             {"QUELT_TELEMETRY_DSN", ""},
                                             {"QUELT_APP_CONFIG_URLS", ""},
                                             {"QUELT_BUNDLED_APP_CONFIG", ""}}},
                                std::chrono::seconds(60));
  ASSERT_TRUE(ran.has_value()) << ran.error().message();
  EXPECT_TRUE(ran->status.success()) << ran->out << ran->err;
  for (const auto* mine : {"bin/other", "bin/mihomo", "home/.other/notes"}) {
    EXPECT_EQ(testing::read_text_file(root / mine), "mine") << mine;
  }
  // Only the wrapper naming the copy's file name goes, so names come from the real file and not
  // from argv[0].
  EXPECT_EQ(testing::read_text_file(home / ".bashrc"), "eval \"$(other shell-init)\"\n");
  EXPECT_FALSE(std::filesystem::exists(bin / "qc-uninstall-copy"));
  EXPECT_FALSE(std::filesystem::exists(bin / kProgramLibraryName));
  EXPECT_FALSE(std::filesystem::exists(home / ".qc-uninstall-copy"));
}

// A step that fails (here a start-up file that is a symbolic link, which is
// never rewritten) makes the whole uninstall end with exit code 1.
TEST(UninstallProgram, EndsWithExitCodeOneAfterAFailedStep) {
  TempDir root;
  const auto program = install_copy(root.path());
  const auto home = root / "home";
  std::filesystem::create_directories(home);
  // The start-up file lives outside the home and is linked in, so its wrapper line cannot be
  // removed.
  testing::write_text_file(root / "bashrc", "eval \"$(qc-uninstall-copy shell-init)\"\n");
  std::filesystem::create_symlink(root / "bashrc", home / ".bashrc");
  testing::FakePath fakes;
  for (const auto* tool : {"pgrep", "pkill", "sudo"}) fakes.add_script(tool, "#!/bin/sh\nexit 1\n");

  const auto ran = run_cli_process({"uninstall"}, home, program);

  // The failed step does not stop the rest: the program is still deleted, yet the exit code is 1
  // and stderr ends with the unfinished warning.
  EXPECT_EQ(ran.status.code(), 1) << ran.out << ran.err;
  EXPECT_NE(ran.err.find(" 里的 wrapper 行未能删除: "), std::string::npos) << ran.err;
  EXPECT_TRUE(ran.err.ends_with(
      "\n  ⚠️  卸载未全部完成，请按上面的提示手动处理\n\n"))
      << ran.err;
  EXPECT_FALSE(std::filesystem::exists(program));
}

TEST_F(UninstallTest, TheSameHomeBehindSudoIsCleanedOnce) {
  testing::EnvGuard sudo_user("SUDO_USER", "same");
  testing::write_text_file(root_ / "root-home/.bashrc", kWrapper);
  const auto ran = uninstall("n\n");
  const std::string line = "  ✅ 已从 " + path("root-home/.bashrc") + " 移除 shell wrapper\n";
  const auto first = ran.out.find(line);
  ASSERT_NE(first, std::string::npos);
  // Searching again from just past the first match finds no second report, so the shared home was
  // cleaned once.
  EXPECT_EQ(ran.out.find(line, first + 1), std::string::npos);
}

TEST_F(UninstallTest, AFailureEndsWithAWarningInsteadOfSuccess) {
  // A directory where the completion file should be cannot be deleted as a file.
  std::filesystem::remove(root_ / "completion/qc");
  // The replacement directory also holds a subdirectory, so it is not empty.
  std::filesystem::create_directories(root_ / "completion/qc/inner");
  const auto ran = uninstall("n\n");
  EXPECT_FALSE(ran.ok);
  EXPECT_NE(ran.err.find("  ⚠️  删除失败 " + path("completion/qc") + ": "),
            std::string::npos)
      << ran.err;
  EXPECT_TRUE(ran.err.ends_with(
      "\n  ⚠️  卸载未全部完成，请按上面的提示手动处理\n\n"));
  // A failure replaces the success line instead of adding a warning after it.
  EXPECT_EQ(ran.out.find("卸载完成"), std::string::npos);
}

}  // namespace
}  // namespace quelt::cli
