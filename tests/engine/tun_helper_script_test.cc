#include "engine/tun_helper_script.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "support/temp_dir.h"

namespace quelt::engine {
namespace {

using quelt::testing::read_text_file;
using quelt::testing::TempDir;
using quelt::testing::write_text_file;
using namespace std::chrono_literals;

std::string expected_script() {
  const std::vector<std::string> lines = {
      "#!/bin/bash",
      "export PATH=/usr/sbin:/usr/bin:/sbin:/bin",
      "export QUELT_EPHEMERAL='1'",
      "if [ -t 0 ]; then echo '[helper] stdin is a tty; config must arrive on a pipe (sudo "
      "use_pty?)' >&2; exit 3; fi",
      R"(for f in "$4" "$5" "$6"; do if [ -L "$f" ]; then echo "[helper] refusing symlinked file: $f" >&2; exit 4; fi; done)",
      "exec 3<&0",
      R"(pkill -u 0 -f -- "$7" 2>/dev/null; sleep 0.3 2>/dev/null || sleep 1)",
      R"("$1" -f "$2" -d "$3" <&3 3<&- >> "$4" 2>&1 &)",
      "EPID=$!",
      "exec 3<&-",
      R"(echo $EPID > "$5")",
      "(N=0; while kill -0 $EPID 2>/dev/null; do",
      R"([ -f "$6" ] && { kill $EPID 2>/dev/null; sleep 0.2 2>/dev/null || sleep 1; kill -9 $EPID 2>/dev/null; rm -f "$6"; exit 0; })",
      R"(N=$((N+1)); if [ $N -ge 50 ]; then N=0; SZ=$(wc -c < "$4" 2>/dev/null || echo 0); [ ! -L "$4" ] && [ $((SZ)) -gt 16777216 ] && : > "$4"; fi)",
      "sleep 0.2 2>/dev/null || sleep 1",
      "done) </dev/null >/dev/null 2>&1 &",
  };
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

unsigned permission_bits(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Polls `done` for up to 10 s; the waits below are for background shell
// processes, not timing checks.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 200; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

// Gone, or a zombie that nobody reaped yet (the engine is orphaned once the
// script ends).
bool process_gone(std::int64_t pid) {
  if (!process::signal_pid(pid, 0)) return true;
  std::ifstream file(std::filesystem::path("/proc") / std::to_string(pid) / "stat");
  std::string stat;
  std::getline(file, stat);
  const auto end_of_name = stat.rfind(')');
  return end_of_name != std::string::npos && stat.substr(end_of_name + 2, 1) == "Z";
}

TEST(TunHelperScript, TextIsTheFixedScript) {
  EXPECT_EQ(build_tun_helper_script(), expected_script());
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
  EXPECT_EQ(read_text_file(target), expected_script());
  EXPECT_EQ(permission_bits(target), 0700u);

  const auto victim = dir / "victim";
  write_text_file(victim, "keep");
  std::filesystem::remove(target);
  std::filesystem::create_symlink(victim, target);
  ASSERT_TRUE(write_tun_helper_script(dir.path()));
  EXPECT_FALSE(std::filesystem::is_symlink(target));
  EXPECT_EQ(read_text_file(victim), "keep");
  EXPECT_EQ(permission_bits(target), 0700u);
}

TEST(TunHelperScript, AFailedWriteBecomesAStartFailure) {
  TempDir dir;
  EXPECT_TRUE(helper_write_error(write_tun_helper_script(dir.path())).has_value());

  // A data directory that is a file cannot hold the script.
  write_text_file(dir / "file", "x");
  const auto written = write_tun_helper_script(dir / "file");
  ASSERT_FALSE(written);
  const auto mapped = helper_write_error(written);
  ASSERT_FALSE(mapped);
  EXPECT_EQ(mapped.error(),
            EngineError::start_failed("写入 helper 失败: " + written.error().message()));
}

TEST(TunHelperScript, BashAcceptsTheSyntax) {
  TempDir dir;
  const auto script = write_tun_helper_script(dir.path());
  ASSERT_TRUE(script);
  const auto checked = process::run({"/bin/bash", "-n", script->string()},
                                    {.stdin_mode = process::Stdio::pipe()}, 10s);
  ASSERT_TRUE(checked) << checked.error().message();
  EXPECT_TRUE(checked->status.success()) << checked->err;
}

// The script run directly with bash (no sudo): a binary path under the temp
// directory that does not exist, and a pkill pattern only that path matches.
struct ScriptRun {
  TempDir dir;
  std::filesystem::path script = *write_tun_helper_script(dir.path());
  std::filesystem::path binary = dir / "engine";
  std::filesystem::path log = dir / "mihomo-tun.log";
  std::filesystem::path pid_file = dir / "mihomo.pid";
  std::filesystem::path stop_file = dir / "mihomo.stop";

  std::vector<std::string> argv() const {
    return {"/bin/bash",
            script.string(),
            binary.string(),
            "-",
            dir.path(),
            log.string(),
            pid_file.string(),
            stop_file.string(),
            "^" + binary.string() + "( |$)"};
  }
};

TEST(TunHelperScript, RefusesASymlinkedLogPidOrStopFile) {
  for (const char* name : {"mihomo-tun.log", "mihomo.pid", "mihomo.stop"}) {
    SCOPED_TRACE(name);
    ScriptRun run;
    const auto victim = run.dir / "victim";
    write_text_file(victim, "keep");
    std::filesystem::create_symlink(victim, run.dir / name);

    const auto result = process::run(run.argv(), {.stdin_mode = process::Stdio::pipe()}, 10s);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->status.code(), 4);
    EXPECT_EQ(result->err, "[helper] refusing symlinked file: " + (run.dir / name).string() + "\n");
    EXPECT_EQ(read_text_file(victim), "keep");
    for (const auto& file : {run.log, run.pid_file, run.stop_file}) {
      if (file.filename() != name) {
        EXPECT_FALSE(std::filesystem::exists(file)) << file;
      }
    }
  }
}

TEST(TunHelperScript, StartsTheEngineAndItsWatchdogEndsItOnTheStopFile) {
  ScriptRun run;
  // The engine reads its configuration from standard input, says so in the
  // log and then idles until it is ended.
  write_text_file(run.binary,
                  "#!/bin/bash\n"
                  "cat > \"$4/config.seen\"\n"
                  "echo \"engine up $QUELT_EPHEMERAL $*\"\n"
                  "exec sleep 30\n");
  std::filesystem::permissions(run.binary, std::filesystem::perms::owner_all);

  auto child = process::spawn(run.argv(), {.stdin_mode = process::Stdio::pipe(),
                                           .stdout_mode = process::Stdio::null(),
                                           .stderr_mode = process::Stdio::null()});
  ASSERT_TRUE(child) << child.error().message();
  ASSERT_TRUE(child->write_stdin("mixed-port: 7890\n", 10s));
  const auto status = child->wait();
  ASSERT_TRUE(status);
  ASSERT_TRUE(status->success());

  const std::string pid_text = read_text_file(run.pid_file);
  ASSERT_FALSE(pid_text.empty());
  EXPECT_EQ(pid_text.back(), '\n');
  const std::int64_t pid = std::stoll(pid_text);
  EXPECT_TRUE(eventually([&] {
    return std::filesystem::exists(run.log) &&
           read_text_file(run.log) == "engine up 1 -f - -d " + run.dir.path().string() + "\n";
  }));
  EXPECT_EQ(read_text_file(run.dir / "config.seen"), "mixed-port: 7890\n");
  EXPECT_FALSE(process_gone(pid));

  write_text_file(run.stop_file, "stop");
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(run.stop_file); }));
  EXPECT_TRUE(eventually([&] { return process_gone(pid); }));
  if (!process_gone(pid)) (void)process::signal_pid(pid, SIGKILL);
}

}  // namespace
}  // namespace quelt::engine
