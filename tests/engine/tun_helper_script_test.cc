#include "engine/tun_helper_script.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "support/eventually.h"
#include "support/process_files.h"
#include "support/temp_dir.h"

namespace quelt::engine {
namespace {

using quelt::testing::eventually;
using quelt::testing::read_text_file;
using quelt::testing::TempDir;
using quelt::testing::write_text_file;
using namespace std::chrono_literals;

unsigned permission_bits(const std::filesystem::path& path) {
  struct stat st {};
  // lstat reports a symlink's own mode rather than its target's. Masking with 07777 keeps the
  // permission, setuid, setgid and sticky bits and drops the file-type bits.
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Gone, or a zombie that nobody reaped yet (the engine is orphaned once the
// script ends).
bool process_gone(std::int64_t pid) {
  // Signal 0 only probes whether the PID exists. A zombie still passes that probe, so its state
  // from the process stat decides.
  if (!process::signal_pid(pid, 0)) return true;
  const auto stat = testing::process_stat(static_cast<pid_t>(pid));
  return !stat || stat->state == 'Z';
}

TEST(TunHelperScript, WriterReplacesTheScriptOwnerOnlyExecutable) {
  TempDir dir;
  const auto target = dir / std::string(kTunHelperScriptName);
  // An old script, and on another run a planted symlink: both are replaced,
  // the link's target is never written.
  write_text_file(target, "old");
  const auto written = write_tun_helper_script(dir.path());
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(*written, target);
  EXPECT_EQ(read_text_file(target), build_tun_helper_script());
  EXPECT_EQ(permission_bits(target), 0700u);

  const auto victim = dir / "victim";
  write_text_file(victim, "keep");
  // For the second run, the target is replaced by a symlink to a file that must survive untouched.
  std::filesystem::remove(target);
  std::filesystem::create_symlink(victim, target);
  ASSERT_TRUE(write_tun_helper_script(dir.path()));
  EXPECT_FALSE(std::filesystem::is_symlink(target));
  EXPECT_EQ(read_text_file(victim), "keep");
  EXPECT_EQ(permission_bits(target), 0700u);
}

TEST(TunHelperScript, AFailedWriteBecomesAStartFailure) {
  TempDir dir;
  // A successful write maps to a value, not to an error.
  EXPECT_TRUE(helper_write_error(write_tun_helper_script(dir.path())).has_value());

  // A data directory that is a file cannot hold the script.
  write_text_file(dir / "file", "x");
  const auto written = write_tun_helper_script(dir / "file");
  ASSERT_FALSE(written);
  const auto mapped = helper_write_error(written);
  ASSERT_FALSE(mapped);
  // The start-failure text is the fixed Chinese prefix followed by the filesystem error's own
  // message.
  EXPECT_EQ(mapped.error(),
            EngineError::start_failed("写入 helper 失败: " + written.error().message()));
}

TEST(TunHelperScript, BashAcceptsTheSyntax) {
  TempDir dir;
  const auto script = write_tun_helper_script(dir.path());
  ASSERT_TRUE(script);
  // bash -n only parses the script, so nothing in it runs.
  const auto checked = process::run({"/bin/bash", "-n", script->string()},
                                    {.stdin_mode = process::Stdio::pipe()}, 10s);
  ASSERT_TRUE(checked) << checked.error().message();
  EXPECT_TRUE(checked->status.success()) << checked->err;
}

TEST(TunHelperScript, OnlyOurOwnerOnlyScriptMayRunAsRoot) {
  const std::uint32_t own = process::effective_uid();
  struct Row {
    std::string name;
    std::function<void(const std::filesystem::path&)> spoil;
    std::uint32_t owner;
    bool accepted;
  };
  // Only the untouched script checked against the caller's own uid passes. A different expected
  // owner, added group or other exec bits, an appended line, a group-writable parent directory, or
  // a symlink to an identical copy each fail.
  const Row rows[] = {
      {"as written", [](const auto&) {}, own, true},
      {"another owner expected", [](const auto&) {}, own + 1, false},
      {"mode 0755",
       [](const auto& path) {
         std::filesystem::permissions(
             path, std::filesystem::perms::group_exec | std::filesystem::perms::others_exec,
             std::filesystem::perm_options::add);
       },
       own, false},
      {"a line added",
       [](const auto& path) { std::ofstream(path, std::ios::app) << "cp /bin/sh /tmp/x\n"; }, own,
       false},
      {"in a directory others may write",
       [](const auto& path) {
         std::filesystem::permissions(path.parent_path(), std::filesystem::perms::group_write,
                                      std::filesystem::perm_options::add);
       },
       own, false},
      {"a link to a faithful copy",
       [](const auto& path) {
         std::filesystem::rename(path, path.parent_path() / "copy");
         std::filesystem::create_symlink(path.parent_path() / "copy", path);
       },
       own, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    const auto script = write_tun_helper_script(dir.path());
    ASSERT_TRUE(script);
    row.spoil(*script);
    // The owner argument is the uid the file must belong to, so the "another owner expected" row
    // fails without touching the file.
    EXPECT_EQ(check_tun_helper_script(*script, row.owner).has_value(), row.accepted);
  }
}

TEST(EngineProgramCheck, RootRunsOnlyAnExecutableNoOneElseMayChange) {
  TempDir dir;
  const std::uint32_t own = process::real_uid();
  const auto program = [&](const std::string& name, std::filesystem::perms perms) {
    const auto path = dir / name;
    write_text_file(path, "#!/bin/sh\n");
    std::filesystem::permissions(path, perms);
    return path;
  };
  using std::filesystem::perms;
  // Mode 0755: only the owner may write it, and everyone may read and run it.
  const auto sound = program("sound", perms::owner_all | perms::group_read | perms::group_exec |
                                          perms::others_read | perms::others_exec);
  std::filesystem::create_symlink(sound, dir / "link");
  struct Row {
    std::filesystem::path path;
    bool accepted;
  };
  // A symlink to the sound program passes, so this check judges the link's target. Group- or
  // world-writable files, a non-executable file, a missing path and a directory are all refused.
  const Row rows[] = {
      {sound, true},
      {dir / "link", true},
      {program("group-writable", perms::owner_all | perms::group_write | perms::group_exec), false},
      {program("world-writable", perms::owner_all | perms::others_write), false},
      {program("not-executable", perms::owner_read | perms::owner_write), false},
      {dir / "missing", false},
      {dir.path(), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    const auto checked = check_engine_program(row.path, own);
    EXPECT_EQ(checked.has_value(), row.accepted);
    if (!checked) {
      // Every refusal carries the same message, built from the path exactly as given.
      EXPECT_EQ(checked.error(), "引擎程序 " + row.path.string() +
                                     " 须为 root 或当前用户所有、组与其他用户不可写的可执行文件，"
                                     "拒绝以 root 运行");
    }
  }
  // Owned by a third account: refused even though nobody else may write it.
  if (::geteuid() == 0) {
    // Run as root, this hands the file to another uid; it is refused even though its mode still
    // keeps everyone else from writing.
    ASSERT_EQ(::chown(sound.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(check_engine_program(sound, own));
  }
}

// The script run directly with bash (no sudo): a binary path under the temp
// directory, and the stop file beside it.
struct ScriptRun {
  TempDir dir;
  // Members initialise in declaration order, so dir must come before the paths built from it. The
  // dereference assumes the write succeeded.
  std::filesystem::path script = *write_tun_helper_script(dir.path());
  std::filesystem::path binary = dir / "engine";
  std::filesystem::path stop_file = dir / "mihomo.stop";

  std::vector<std::string> argv() const {
    return {"/bin/bash", script.string(), binary.string(), "-", dir.path(), stop_file.string()};
  }
};

TEST(TunHelperScript, RefusesAnEngineProgramOthersMayChange) {
  ScriptRun run;
  // Were this engine ever run, it would leave a "ran" marker in the temp directory.
  write_text_file(run.binary, "#!/bin/sh\ntouch \"$4/ran\"\n");
  std::filesystem::permissions(run.binary, std::filesystem::perms::owner_all |
                                               std::filesystem::perms::group_write |
                                               std::filesystem::perms::group_exec);
  const auto result = process::run(run.argv(), {.stdin_mode = process::Stdio::pipe()}, 10s);
  ASSERT_TRUE(result) << result.error().message();
  // On refusal the script exits 5 and prints one stderr line, and nothing goes to stdout. The
  // missing marker shows the engine never started.
  EXPECT_EQ(result->status.code(), 5);
  EXPECT_EQ(result->err, "[helper] refusing engine program: " + run.binary.string() + "\n");
  EXPECT_EQ(result->out, "");
  EXPECT_FALSE(std::filesystem::exists(run.dir / "ran"));
}

TEST(TunHelperScript, StartsTheEngineInItsOwnDirectoryAndItsWatchdogEndsItOnTheStopFile) {
  ScriptRun run;
  // The engine reads its configuration from standard input, says so in the
  // log and then idles until it is ended.
  write_text_file(run.binary,
                  "#!/bin/bash\n"
                  "cat > \"$4/config.seen\"\n"
                  "echo \"engine up $QUELT_EPHEMERAL $*\"\n"
                  "exec sleep 30\n");
  // Owner-only 0700 satisfies the script's check on the engine program.
  std::filesystem::permissions(run.binary, std::filesystem::perms::owner_all);

  auto child = process::spawn(run.argv(), {.stdin_mode = process::Stdio::pipe(),
                                           .stdout_mode = process::Stdio::pipe(),
                                           .stderr_mode = process::Stdio::null()});
  ASSERT_TRUE(child) << child.error().message();
  // This text on the script's stdin must reach the engine's stdin, as config.seen later shows.
  ASSERT_TRUE(child->write_stdin("mixed-port: 7890\n", 10s));
  // Reading to end of file before waiting works because the engine's output goes to the log, not
  // to this pipe. The script exits with success while the engine keeps running.
  auto out = child->take_stdout()->read_to_end();
  const auto status = child->wait();
  ASSERT_TRUE(status && out);
  ASSERT_TRUE(status->success());

  // Its last line names the private directory holding the PID file and log.
  ASSERT_TRUE(out->ends_with('\n'));
  // Drop the trailing line feed to leave the directory path.
  const std::filesystem::path own_dir = out->substr(0, out->size() - 1);
  EXPECT_EQ(own_dir.parent_path(), "/tmp");
  EXPECT_TRUE(own_dir.filename().string().starts_with("quelt-tun."));
  // The private directory is 0750 and its PID file and log are 0640.
  EXPECT_EQ(permission_bits(own_dir), 0750u);
  const auto pid_file = own_dir / "mihomo.pid";
  const auto log = own_dir / "mihomo-tun.log";
  EXPECT_EQ(permission_bits(pid_file), 0640u);
  EXPECT_EQ(permission_bits(log), 0640u);

  const std::string pid_text = read_text_file(pid_file);
  ASSERT_FALSE(pid_text.empty());
  EXPECT_EQ(pid_text.back(), '\n');
  // stoll stops at the line feed.
  const std::int64_t pid = std::stoll(pid_text);
  // The engine writes its log asynchronously, so it is polled. The line shows QUELT_EPHEMERAL set
  // to 1 and the arguments "-f - -d <dir>".
  EXPECT_TRUE(eventually([&] {
    return read_text_file(log) == "engine up 1 -f - -d " + run.dir.path().string() + "\n";
  }));
  EXPECT_EQ(read_text_file(run.dir / "config.seen"), "mixed-port: 7890\n");
  EXPECT_FALSE(process_gone(pid));

  // The stop file is only looked at: it stays; the directory goes.
  write_text_file(run.stop_file, "stop");
  // The watchdog polls for the stop file, so the engine's end is awaited within eventually's
  // bound.
  EXPECT_TRUE(eventually([&] { return process_gone(pid); }));
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(own_dir); }));
  EXPECT_EQ(read_text_file(run.stop_file), "stop");
  // If the watchdog failed, the engine's sleep is killed so it cannot outlive the test.
  if (!process_gone(pid)) (void)process::signal_pid(pid, SIGKILL);
}

}  // namespace
}  // namespace quelt::engine
