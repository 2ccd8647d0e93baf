/*
 * Exercises the process layer end to end with real child programs. spawn is driven through its
 * stdio modes, environment edits, working directory, group and session, and run through its output
 * caps and timeouts. The Child handle is followed through wait, wait_for, kill, destruction,
 * detach and write_stdin failures. Other groups check the error kind and exact message of each
 * failure and the pid range guard of signal_pid. Further tests cover signal_judged_pid, both with
 * pidfds and under a seccomp filter that refuses them, and the PATH search rules of find_in_path.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "support/env_guard.h"
#include "support/fake_path.h"
#include "support/pidfd_refusal.h"
#include "support/temp_dir.h"

namespace quelt::process {
namespace {

using namespace std::chrono_literals;
using quelt::testing::EnvGuard;
using quelt::testing::FakePath;
using quelt::testing::read_text_file;
using quelt::testing::TempDir;
using quelt::testing::write_text_file;

// Generous: only reached when something is broken.
constexpr auto kLongWait = 20s;

// If run fails, this records a nonfatal failure that carries the error message. It then returns an
// Output whose status is built from wait status -1, so the caller's own expectations fail instead
// of reading an error as a value.
Output run_ok(const std::vector<std::string>& argv, const SpawnOptions& options = {}) {
  auto result = run(argv, options, kLongWait);
  EXPECT_TRUE(result) << result.error().message();
  return result ? *result : Output{.status = ExitStatus::from_wait_status(-1)};
}

// Runs the script through sh -c and returns only its stdout. The exit status is not checked here.
std::string sh_out(const std::string& script, const SpawnOptions& options = {}) {
  return run_ok({"sh", "-c", script}, options).out;
}

TEST(Spawn, StdinReachesCatAndComesBackOnStdout) {
  // Stdin and stdout are both piped so the test can feed cat and read back what it echoes.
  auto child = spawn({"cat"}, {.stdin_mode = Stdio::pipe(), .stdout_mode = Stdio::pipe()});
  ASSERT_TRUE(child) << child.error().message();
  // A write closes stdin, as the broken-pipe test below checks. cat therefore sees end of input
  // and exits, which is what lets read_to_end finish.
  ASSERT_TRUE(child->write_stdin("hello\nworld"));
  auto out = child->take_stdout();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->read_to_end().value(), "hello\nworld");
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
  EXPECT_FALSE(child->take_stdout()) << "a pipe is handed over once";
}

TEST(PipeReader, ReadsLinesCappedAtMaxBytes) {
  // The doubled backslashes reach printf as \n escapes, so the child prints "a\nbcdefgh\nlast"
  // with no final newline.
  auto child = spawn({"printf", "a\\nbcdefgh\\nlast"}, {.stdout_mode = Stdio::pipe()});
  ASSERT_TRUE(child);
  auto out = child->take_stdout();
  std::vector<std::string> lines;
  for (;;) {
    // A line ends at a newline or after 4 bytes. So "bcdefgh\n" comes back as "bcde" then "fgh\n",
    // and the unterminated "last" arrives whole at end of stream. An empty optional inside the
    // result marks the end.
    auto line = out->read_line(4);
    ASSERT_TRUE(line);
    if (!*line) break;
    lines.push_back(**line);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"a\n", "bcde", "fgh\n", "last"}));
}

TEST(Run, CollectsOutputAndExitStatus) {
  struct Row {
    std::string script;
    std::optional<int> code;
    std::optional<int> signal;
    std::string out;
    std::string err;
  };
  // In the third row the shell flushes a line and then kills itself with SIGTERM. The status has a
  // signal but no code, and output written before the signal is still collected.
  const Row rows[] = {
      {"echo out; echo err >&2", 0, std::nullopt, "out\n", "err\n"},
      {"exit 3", 3, std::nullopt, "", ""},
      {"echo partial; kill -TERM $$", std::nullopt, SIGTERM, "partial\n", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.script);
    Output output = run_ok({"sh", "-c", row.script});
    EXPECT_EQ(output.status.code(), row.code);
    EXPECT_EQ(output.status.signal(), row.signal);
    EXPECT_EQ(output.out, row.out);
    EXPECT_EQ(output.err, row.err);
  }
}

TEST(Run, KeepsTheFirstMaxOutputBytesOfEachStreamAndDrainsTheRest) {
  // Far more than a pipe holds: the child only ends if the rest is drained.
  auto result = run({"sh", "-c", "head -c 3000000 /dev/zero | tr '\\0' o; echo err >&2; exit 4"},
                    {}, kLongWait, 1000);
  // The fourth argument to run, 1000, caps each stream separately. Stdout keeps 1000 of 3,000,000
  // bytes, stderr's 4 bytes fit whole, and exit code 4 shows the script ran to its end.
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->status.code(), 4);
  EXPECT_EQ(result->out, std::string(1000, 'o'));
  EXPECT_EQ(result->err, "err\n");
}

TEST(Run, TimeoutKillsTheChild) {
  // A 100 ms limit against a 30 s sleep. The message names the program and gives the limit in
  // milliseconds.
  auto result = run({"sleep", "30"}, {}, 100ms);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, Error::Kind::TimedOut);
  EXPECT_EQ(result.error().message(), "run sleep: timed out after 100 ms");
}

TEST(Child, KillThenWaitForReportsTheSignal) {
  auto child = spawn({"sleep", "30"});
  ASSERT_TRUE(child);
  // wait_for yields an optional status inside the result, and an empty optional means the child is
  // still running after 10 ms.
  auto running = child->wait_for(10ms);
  ASSERT_TRUE(running);
  EXPECT_FALSE(*running);
  ASSERT_TRUE(child->kill(SIGTERM));
  auto ended = child->wait_for(kLongWait);
  ASSERT_TRUE(ended && *ended);
  EXPECT_EQ((*ended)->signal(), SIGTERM);
  EXPECT_EQ((*ended)->code(), std::nullopt);
  // Once the child has been reaped, try_wait hands back the same stored status.
  EXPECT_EQ(child->try_wait().value(), *ended);
  EXPECT_TRUE(child->kill(SIGKILL)) << "a reaped child is not signalled";
}

TEST(Child, DestructorKillsAndReapsUnlessDetached) {
  pid_t pid = 0;
  {
    auto child = spawn({"sleep", "30"});
    ASSERT_TRUE(child);
    pid = child->pid();
  }
  // waitpid fails with ECHILD because no unreaped child with this pid is left to this process.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD) << "the destroyed handle reaped its child";

  {
    auto child = spawn({"sleep", "30"});
    ASSERT_TRUE(child);
    pid = child->pid();
    child->detach();
  }
  // WNOHANG returning 0 means the child exists and is still unreaped. The test then kills and
  // reaps it itself so that nothing outlives the test.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0) << "a detached child keeps running";
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST(Child, WritingToAChildThatStoppedReadingIsBrokenPipe) {
  // No SIGPIPE may reach this process: the test would die instead of failing.
  auto child = spawn({"true"}, {.stdin_mode = Stdio::pipe()});
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->wait());
  // 1 << 20 is 1,048,576 bytes.
  auto written = child->write_stdin(std::string(1 << 20, 'x'));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, Error::Kind::BrokenPipe);
  EXPECT_EQ(written.error().message(), "write " + std::to_string(child->pid()) + ": Broken pipe");
  EXPECT_EQ(child->write_stdin("again").error().kind, Error::Kind::InvalidInput)
      << "stdin is closed after a write";
}

TEST(Child, WriteToAChildThatNeverReadsTimesOut) {
  auto child = spawn({"sleep", "30"}, {.stdin_mode = Stdio::pipe()});
  ASSERT_TRUE(child);
  // sleep never reads stdin, so the write stalls once the pipe is full. The 50 ms limit ends it
  // with TimedOut and a message naming the pid and the limit.
  auto written = child->write_stdin(std::string(1 << 20, 'x'), 50ms);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, Error::Kind::TimedOut);
  EXPECT_EQ(written.error().message(),
            "write " + std::to_string(child->pid()) + ": stdin not drained within 50 ms");
}

TEST(Spawn, EnvironmentIsInheritedWithRemovalsAndAdditions) {
  EnvGuard keep("QUELT_TEST_KEEP", "kept");
  EnvGuard drop("QUELT_TEST_DROP", "dropped");
  EnvGuard over("QUELT_TEST_OVER", "old");
  // env_set adds one variable and overrides an inherited one, env_remove drops one, and
  // QUELT_TEST_KEEP, which neither touches, must still be inherited.
  SpawnOptions options{.env_set = {{"QUELT_TEST_NEW", "new"}, {"QUELT_TEST_OVER", "over"}},
                       .env_remove = {"QUELT_TEST_DROP"}};
  // ${QUELT_TEST_DROP-unset} prints "unset" only when the variable is absent, not when it is
  // empty. The grep count of 1 shows the override replaced the inherited entry instead of adding a
  // second.
  EXPECT_EQ(sh_out("echo \"$QUELT_TEST_KEEP|${QUELT_TEST_DROP-unset}|$QUELT_TEST_NEW|"
                   "$QUELT_TEST_OVER\"; env | grep -c '^QUELT_TEST_OVER='",
                   options),
            "kept|unset|new|over\n1\n");
}

TEST(Spawn, WorkingDirectoryGroupAndAppendFile) {
  TempDir dir;
  EXPECT_EQ(sh_out("pwd", {.working_dir = dir.path()}), dir.path().native() + "\n");

  // The old line checks that append_to appends instead of truncating. Both streams append to one
  // file, and out precedes err because each echo completes before the next begins.
  write_text_file(dir / "stdio.log", "old\n");
  auto child = spawn({"sh", "-c", "echo out; echo err >&2"},
                     {.stdout_mode = Stdio::append_to(dir / "stdio.log"),
                      .stderr_mode = Stdio::append_to(dir / "stdio.log")});
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->wait());
  EXPECT_EQ(read_text_file(dir / "stdio.log"), "old\nout\nerr\n");

  // Only the last step needs root. A non-root run skips it after the checks above have already
  // passed.
  if (::geteuid() != 0) GTEST_SKIP() << "setgid needs root";
  EXPECT_EQ(run_ok({"id", "-g"}, {.gid = 4242}).out, "4242\n");
}

TEST(Spawn, NewSessionMakesTheChildASessionLeader) {
  for (Session session : {Session::New, Session::Inherit}) {
    SCOPED_TRACE(session == Session::New ? "new" : "inherit");
    auto child = spawn({"sleep", "30"}, {.session = session});
    ASSERT_TRUE(child);
    // With Session::New the child leads its own session, so its session id is its pid. With
    // Inherit it shares the test process's session.
    pid_t expected = session == Session::New ? child->pid() : ::getsid(0);
    EXPECT_EQ(::getsid(child->pid()), expected);
  }
}

TEST(Spawn, OnlyTheThreeStandardStreamsReachTheChild) {
  int leaky = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaky, 0);
  // The loop probes /proc/self/fd for 0, 1, 2 and the leaked descriptor's number. echo -n with a
  // trailing space gives exactly "0 1 2 " when only the standard streams are open.
  std::string script = "for fd in 0 1 2 " + std::to_string(leaky) +
                       "; do [ -e /proc/self/fd/$fd ] && echo -n \"$fd \"; done";
  // Stdin is the null device, so descriptor 0 is open in the child and shows up in the probe.
  EXPECT_EQ(sh_out(script, {.stdin_mode = Stdio::null()}), "0 1 2 ");
  ::close(leaky);
}

TEST(Spawn, LooksUpTheProgramOnTheChildsPath) {
  FakePath fake;
  // The fake cat echoes its arguments. "a b" arrives as one argument and is printed with its space
  // kept.
  fake.add_script("cat", "#!/bin/sh\necho fake cat \"$@\"\n");
  EXPECT_EQ(run_ok({"cat", "a b"}).out, "fake cat a b\n");

  TempDir other;
  write_text_file(other / "quelt-probe", "#!/bin/sh\necho probe\n");
  std::filesystem::permissions(other / "quelt-probe", std::filesystem::perms(0755));
  // PATH is set only through env_set, so finding quelt-probe shows the lookup uses the child's
  // environment, not this process's.
  EXPECT_EQ(run_ok({"quelt-probe"}, {.env_set = {{"PATH", other.path().native()}}}).out, "probe\n");
}

TEST(Spawn, FailuresAreErrorsWithTheCallAndPath) {
  TempDir dir;
  // not-executable has a shebang but no execute bit, so execve answers Permission denied.
  write_text_file(dir / "not-executable", "#!/bin/sh\n");
  write_text_file(dir / "target", "");
  // link.log points at target. Appending through it must fail with the too-many-links error and
  // leave target empty, as checked after the loop.
  std::filesystem::create_symlink(dir / "target", dir / "link.log");
  struct Row {
    std::vector<std::string> argv;
    SpawnOptions options;
    Error::Kind kind;
    std::string message;
  };
  // Each message reads "<call> <path>: <system error text>". A bare name missing from PATH fails
  // before exec with "not found in PATH", while an absolute path reaches execve. The last row's
  // three-byte string keeps its embedded NUL, which a C argument string cannot carry.
  const Row rows[] = {
      {{"quelt-no-such-program"},
       {},
       Error::Kind::NotFound,
       "spawn quelt-no-such-program: not found in PATH"},
      {{"/nonexistent/prog"},
       {},
       Error::Kind::NotFound,
       "execve /nonexistent/prog: No such file or directory"},
      {{(dir / "not-executable").native()},
       {},
       Error::Kind::PermissionDenied,
       "execve " + (dir / "not-executable").native() + ": Permission denied"},
      {{"true"},
       {.working_dir = dir / "missing"},
       Error::Kind::NotFound,
       "chdir " + (dir / "missing").native() + ": No such file or directory"},
      {{"true"},
       {.stdout_mode = Stdio::append_to(dir / "missing" / "log")},
       Error::Kind::NotFound,
       "open " + (dir / "missing" / "log").native() + ": No such file or directory"},
      {{"true"},
       {.stdout_mode = Stdio::append_to(dir / "link.log")},
       Error::Kind::Other,
       "open " + (dir / "link.log").native() + ": Too many levels of symbolic links"},
      {{}, {}, Error::Kind::InvalidInput, "spawn: empty argument vector"},
      {{"echo", std::string("a\0b", 3)},
       {},
       Error::Kind::InvalidInput,
       "spawn: NUL byte in an argument"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.message);
    auto child = spawn(row.argv, row.options);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().kind, row.kind);
    EXPECT_EQ(child.error().message(), row.message);
  }
  EXPECT_EQ(read_text_file(dir / "target"), "") << "nothing is written through a symlink";
}

TEST(SignalPid, RefusesPidsOutsideTheSafeRange) {
  // In kill(2) semantics -1 and 0 address groups of processes and 1 is init. 2147483648 lies one
  // past the largest 32-bit pid, so every value listed falls outside the accepted range.
  for (std::int64_t pid :
       {std::int64_t{-1}, std::int64_t{0}, std::int64_t{1}, std::int64_t{2147483648}}) {
    SCOPED_TRACE(pid);
    auto sent = signal_pid(pid, 0);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().kind, Error::Kind::InvalidInput);
    EXPECT_EQ(sent.error().message(),
              "kill " + std::to_string(pid) + ": pid outside 2..2147483647");
  }

  auto child = spawn({"sleep", "30"});
  ASSERT_TRUE(child);
  // Signal 0 only checks that the process exists and sends nothing.
  EXPECT_TRUE(signal_pid(child->pid(), 0));
  ASSERT_TRUE(signal_pid(child->pid(), SIGKILL));
  ASSERT_TRUE(child->wait());
  // After the reap the pid names no process, and the failure kind is NoSuchProcess rather than
  // InvalidInput.
  EXPECT_EQ(signal_pid(child->pid(), 0).error().kind, Error::Kind::NoSuchProcess);
}

// The judgement decides, and a process gone by the signal is no error of
// the caller's but a missing process, as for signal_pid.
TEST(SignalJudgedPid, SignalsOnlyAProcessTheJudgementStillFinds) {
  const auto yes = [] { return true; };
  // The range check comes before the judgement: pid 1 is refused even though the judgement would
  // say yes.
  auto sent = signal_judged_pid(1, 0, yes);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "kill 1: pid outside 2..2147483647");

  auto child = spawn({"sleep", "30"});
  ASSERT_TRUE(child);
  const std::string pid = std::to_string(child->pid());
  int asked = 0;
  // The comma expression counts each call and answers no. The judgement is asked exactly once, and
  // its no is reported as a missing process with its own message.
  sent = signal_judged_pid(child->pid(), SIGKILL, [&] { return ++asked, false; });
  ASSERT_FALSE(sent);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(sent.error().kind, Error::Kind::NoSuchProcess);
  EXPECT_EQ(sent.error().message(), "kill " + pid + ": no longer the process meant");
  // An empty try_wait result shows the child is still running, so no SIGKILL went out.
  EXPECT_EQ(child->try_wait().value(), std::nullopt) << "signalled against the judgement";

  ASSERT_TRUE(signal_judged_pid(child->pid(), SIGKILL, yes));
  const auto ended = child->wait();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->signal(), SIGKILL);
  // Once the child is reaped, even a yes judgement leads to NoSuchProcess.
  sent = signal_judged_pid(child->pid(), 0, yes);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind, Error::Kind::NoSuchProcess);
}

// The pidfd a signal went through wakes a wait once its process has ended,
// before anyone reaps it.
TEST(SignalJudgedPid, TheHeldPidfdWakesAWaitAsItsProcessEnds) {
  const auto yes = [] { return true; };
  auto child = spawn({"sleep", "30"});
  ASSERT_TRUE(child);
  fs::UniqueFd held;
  // The last argument receives the pidfd the signal went through. It stays empty where pidfds are
  // unavailable, and the test then skips.
  ASSERT_TRUE(signal_judged_pid(child->pid(), 0, yes, &held));
  if (!held) GTEST_SKIP() << "no pidfds here";
  std::vector<fs::UniqueFd> pinned;
  pinned.push_back(std::move(held));
  // A 0 ms limit only polls; the child is alive, so no end is reported.
  EXPECT_FALSE(wait_for_any_end(pinned, 0ms));
  ASSERT_TRUE(signal_judged_pid(child->pid(), SIGKILL, yes));
  EXPECT_TRUE(wait_for_any_end(pinned, 60s));  // only a hang reaches the limit
  // The wait woke without reaping, so try_wait still finds the SIGKILL status afterwards.
  EXPECT_EQ(child->try_wait().value()->signal(), SIGKILL);
  // With no pidfds to watch and a 0 ms limit, the call returns false at once.
  EXPECT_FALSE(wait_for_any_end({}, 0ms));
}

// How the road below went in its child under a filter that refuses pidfds.
enum RefusedPidfdsOutcome : int {
  kJudgedProcessEnded,
  kNoProcess,
  kRefusalNotAnswered,
  kSignalledAgainstTheJudgement,
  kJudgedProcessNotSignalled,
  kJudgedProcessNotEnded,
};
constexpr const char* kRefusedPidfdsTexts[] = {
    "the judged process ended",
    "no process to signal",
    "a judgement that said no was not asked once and answered as a missing process",
    "signalled against the judgement",
    "the judged process was not signalled",
    "the judged process did not end by its signal",
};

// Each return names the first step that went wrong, and reaching the end with a SIGKILL status
// gives kJudgedProcessEnded.
int signal_where_pidfds_are_refused() {
  auto child = spawn({"sleep", "30"});
  if (!child) return kNoProcess;
  int asked = 0;
  const auto refused = signal_judged_pid(child->pid(), SIGKILL, [&] { return ++asked, false; });
  // A refusal must fail as NoSuchProcess after exactly one question. Anything else means the
  // refused pidfd call leaked into the answer.
  if (refused || refused.error().kind != Error::Kind::NoSuchProcess || asked != 1) {
    return kRefusalNotAnswered;
  }
  // An error from try_wait, or any status at all, means the child is gone even though the
  // judgement said no.
  if (const auto left = child->try_wait(); !left || *left) return kSignalledAgainstTheJudgement;
  asked = 0;
  // The yes judgement must again be asked exactly once, and the signal must then go through
  // despite the refused pidfd calls.
  if (!signal_judged_pid(child->pid(), SIGKILL, [&] { return ++asked, true; }) || asked != 1) {
    return kJudgedProcessNotSignalled;
  }
  const auto ended = child->wait_for(kLongWait);
  return ended && *ended && (*ended)->signal() == SIGKILL ? kJudgedProcessEnded
                                                          : kJudgedProcessNotEnded;
}

// A seccomp profile that does not know the pidfd calls refuses them (EPERM,
// as older container runtimes' default profiles answer): the signal then
// goes through kill(2), right after the judgement.
TEST(SignalJudgedPid, WherePidfdsAreRefusedTheJudgedProcessStillEnds) {
  using testing::RefusedPidfdCalls;
  for (const RefusedPidfdCalls refused :
       {RefusedPidfdCalls::OpenAndSend, RefusedPidfdCalls::SendOnly}) {
    SCOPED_TRACE(refused == RefusedPidfdCalls::OpenAndSend ? "pidfd_open refused"
                                                           : "pidfd_send_signal refused");
    const auto outcome =
        testing::with_pidfd_calls_refused(refused, signal_where_pidfds_are_refused);
    // An empty outcome means the seccomp filter could not be installed.
    if (!outcome) GTEST_SKIP() << "this kernel takes no seccomp filters";
    // Bounds the outcome before it indexes the text table.
    ASSERT_LT(*outcome, static_cast<int>(std::size(kRefusedPidfdsTexts)));
    EXPECT_EQ(*outcome, kJudgedProcessEnded) << kRefusedPidfdsTexts[*outcome];
  }
}

TEST(FindInPath, FirstExecutableRegularFileWins) {
  TempDir a;
  TempDir b;
  write_text_file(a / "tool", "not executable");
  std::filesystem::create_directory(a / "dir-tool");
  write_text_file(b / "tool", "#!/bin/sh\n");
  write_text_file(b / "dir-tool", "#!/bin/sh\n");
  std::filesystem::permissions(b / "tool", std::filesystem::perms(0755));
  std::filesystem::permissions(b / "dir-tool", std::filesystem::perms(0755));
  // The search path starts with two empty entries, then a, then b. The rows expect hits only from
  // b.
  const std::string path = "::" + a.path().native() + ":" + b.path().native();
  struct Row {
    std::string name;
    std::optional<std::filesystem::path> expected;
  };
  // a/tool lacks the execute bit and a/dir-tool is a directory, so the search skips both and b's
  // files win. An empty name and a name containing a slash find nothing.
  const Row rows[] = {{"tool", b / "tool"},
                      {"dir-tool", b / "dir-tool"},
                      {"missing", std::nullopt},
                      {"", std::nullopt},
                      {"sub/tool", std::nullopt}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(find_in_path(row.name, path), row.expected);
  }
}

}  // namespace
}  // namespace quelt::process
