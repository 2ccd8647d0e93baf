#include "engine/stale_engines.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include "engine/detach_log.h"
#include "engine/port_search.h"
#include "engine_double/engine_double_harness.h"
#include "platform/net.h"
#include "support/env_guard.h"
#include "support/eventually.h"
#include "support/foreign_account.h"
#include "support/log_capture.h"
#include "support/program_started.h"
#include "support/recording_script.h"
#include "support/temp_dir.h"

namespace quelt::engine {
namespace {

using testing::LogCapture;
using testing::RecordingScript;
using testing::TempDir;

constexpr EngineTimings kShortPauses{.port_release_poll = std::chrono::milliseconds(10),
                                     .after_kill_pause = std::chrono::milliseconds(10)};

// The stand-in engine with its config on stdin and its log lines dropped.
const process::SpawnOptions kQuietEngine{.stdin_mode = process::Stdio::pipe(),
                                         .stdout_mode = process::Stdio::null(),
                                         .stderr_mode = process::Stdio::null()};

std::string euid_text() { return std::to_string(process::real_uid()); }

bool running_as_root() { return process::real_uid() == 0; }

// Two copies of sleep: "a.b-c/slee.p", and a lookalike "aXb-c/sleeXp" that a
// pattern without its dots escaped would match too.
struct SleepCopies {
  std::filesystem::path target;
  std::filesystem::path lookalike;
};
SleepCopies copies_of_sleep(const TempDir& dir) {
  SleepCopies copies{.target = dir / "a.b-c" / "slee.p", .lookalike = dir / "aXb-c" / "sleeXp"};
  for (const auto& copy : {copies.target, copies.lookalike}) {
    std::filesystem::create_directories(copy.parent_path());
    std::filesystem::copy_file("/bin/sleep", copy);
  }
  return copies;
}

// Whose processes a pattern matches while SUDO_UID is "1234".
std::string invoking_uid_text() { return running_as_root() ? "1234" : euid_text(); }

// Waits (bounded) until the child has ended; its status.
std::optional<process::ExitStatus> ended(process::Child& child) {
  auto status = child.wait_for(std::chrono::seconds(10));
  return status ? *status : std::nullopt;
}

TEST(KillByPattern, AnchorsTheEscapedPathAndLimitsItToTheInvokingAccount) {
  TempDir dir;
  RecordingScript pkill(dir.path(), "pkill", "exit 1");
  EngineTools tools{.pkill = pkill.path()};
  // Read only by root: then the account that ran sudo.
  testing::EnvGuard sudo_uid{"SUDO_UID", "1234"};
  const std::string uid = invoking_uid_text();

  kill_by_pattern("/opt/a.b/engines/mihomo/mihomo-1.2+x", KillSignal::Term, tools);
  kill_by_pattern("/opt/e/mihomo", KillSignal::Kill, tools);

  EXPECT_EQ(pkill.runs(),
            (std::vector<std::string>{
                "-u " + uid + " -f ^/opt/a\\.b/engines/mihomo/mihomo\\-1\\.2\\+x( |$)",
                "-9 -u " + uid + " -f ^/opt/e/mihomo( |$)"}));
}

// Root's processes of a path include system services and other accounts'
// TUN engines: without sudo naming an account, nothing is matched at all.
TEST(KillByPattern, RootWithoutSudoSignalsNothing) {
  if (!running_as_root()) GTEST_SKIP() << "shows what a run as root does";
  TempDir dir;
  RecordingScript pkill(dir.path(), "pkill", "exit 1");
  testing::EnvGuard no_sudo{"SUDO_UID", std::nullopt};

  kill_by_pattern("/opt/e/mihomo", KillSignal::Kill, EngineTools{.pkill = pkill.path()});

  EXPECT_TRUE(pkill.runs().empty());
}

// Under sudo the pattern reaches the processes of the account that ran it,
// started from exactly that path, and never root's own from the same path.
TEST(KillByPattern, UnderSudoEndsOnlyTheInvokingAccountsProcesses) {
  if (!running_as_root()) GTEST_SKIP() << "needs root to run processes as another account";
  TempDir dir;
  const auto [target, lookalike] = copies_of_sleep(dir);
  testing::open_to_other_accounts(dir.path());
  testing::ForeignProcess invoking_engine({target.native(), "30"});
  testing::ForeignProcess invoking_lookalike({lookalike.native(), "30"});
  auto root_engine = process::spawn({target.native(), "30"});
  ASSERT_TRUE(invoking_engine.available() && invoking_lookalike.available() && root_engine);
  ASSERT_TRUE(testing::program_started(root_engine->pid()));

  {
    testing::EnvGuard no_sudo{"SUDO_UID", std::nullopt};
    kill_by_pattern(target.native(), KillSignal::Term, EngineTools::from_system_dirs());
  }
  EXPECT_TRUE(invoking_engine.running());
  EXPECT_EQ(*root_engine->try_wait(), std::nullopt);

  testing::EnvGuard sudo_uid{"SUDO_UID", std::to_string(testing::kForeignUid)};
  kill_by_pattern(target.native(), KillSignal::Term, EngineTools::from_system_dirs());

  EXPECT_TRUE(testing::eventually([&] { return !invoking_engine.running(); }));
  EXPECT_TRUE(invoking_lookalike.running());
  EXPECT_EQ(*root_engine->try_wait(), std::nullopt);
  (void)root_engine->kill(SIGKILL);
}

TEST(KillByPattern, EndsOnlyProcessesStartedFromThatExactPath) {
  if (running_as_root()) GTEST_SKIP() << "root's own processes are never matched by pattern";
  TempDir dir;
  const auto [target, lookalike] = copies_of_sleep(dir);
  auto engine = process::spawn({target.native(), "30"});
  auto other_binary = process::spawn({lookalike.native(), "30"});
  // A shell that only names the path among its arguments (an editor, tail -f).
  // It waits on its own stdin rather than on a child of its own, which would
  // outlive it and keep the test program's output open.
  auto mentions_path = process::spawn({"/bin/sh", "-c", "read line", target.native()},
                                      {.stdin_mode = process::Stdio::pipe()});
  ASSERT_TRUE(engine && other_binary && mentions_path);
  // Another account's engine started from the very same path.
  testing::open_to_other_accounts(dir.path());
  testing::ForeignProcess foreign({target.native(), "30"});

  kill_by_pattern(target.native(), KillSignal::Term, EngineTools::from_system_dirs());

  std::optional<process::ExitStatus> status = ended(*engine);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal(), SIGTERM);
  EXPECT_EQ(*other_binary->try_wait(), std::nullopt);
  EXPECT_EQ(*mentions_path->try_wait(), std::nullopt);
  if (foreign.available()) {
    EXPECT_TRUE(foreign.running());
  }
}

TEST(LsofListenerPids, ReadsEveryNumberAsPrintedAndNothingElse) {
  TempDir dir;
  RecordingScript lsof(dir.path(), "lsof", "printf '123\\n+45\\nabc 6 -7 8x\\n123\\n'; exit 1");

  auto pids = lsof_listener_pids(9091, EngineTools{.lsof = lsof.path()});

  EXPECT_EQ(pids, (std::vector<std::uint32_t>{123, 45, 6, 123}));
  EXPECT_EQ(lsof.runs(), std::vector<std::string>{"-sTCP:LISTEN -ti tcp:9091"});
}

TEST(LsofListenerPids, NoListenerIsEmptyAndNoLsofIsAbsent) {
  TempDir dir;
  RecordingScript silent(dir.path(), "lsof", "exit 1");

  EXPECT_EQ(lsof_listener_pids(9091, EngineTools{.lsof = silent.path()}),
            std::vector<std::uint32_t>{});
  EXPECT_EQ(lsof_listener_pids(9091, EngineTools{}), std::nullopt);
}

TEST(WaitPortsReleased, FreePortsReturnAtOnceAndBusyOnesWarnOnceThenGiveUp) {
  auto listener = net::Listener::bind(net::SocketAddress::loopback_v4(0), 16);
  ASSERT_TRUE(listener);
  const std::uint16_t busy = listener->local_address().port();
  struct Row {
    std::vector<std::uint16_t> ports;
    std::vector<std::string> lines;
  };
  const Row rows[] = {
      {{testing::free_port(), 0}, {}},
      {{0, busy},
       {fmt::format("WARN proxy_engine::adapter_common: [mihomo] 端口仍被占用，等待释放 ports=[{}]",
                    busy)}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.ports.back());
    LogCapture logs;

    wait_ports_released("mihomo", row.ports, EngineTools{}, kShortPauses);

    EXPECT_EQ(logs.lines(), row.lines);
  }
}

class KillStaleEngines : public ::testing::Test {
 protected:
  // Tools that never end anything by command line, and an lsof that names
  // `pid` as the listener of every port.
  EngineTools tools_listing(pid_t pid) {
    lsof_.emplace(dir_.path(), "lsof", fmt::format("echo {}", pid));
    return EngineTools{.pkill = pkill_.path(), .lsof = lsof_->path()};
  }
  std::filesystem::path engines_binary() const { return dir_ / "engines" / "mihomo" / "mihomo"; }

  // Runs a copy of the stand-in engine from `binary` with its mixed port on
  // `port`, once the port is taken.
  std::optional<process::Child> listening_engine_at(const std::filesystem::path& binary,
                                                    std::uint16_t port) {
    std::filesystem::create_directories(binary.parent_path());
    std::filesystem::copy_file(ENGINE_DOUBLE_PATH, binary);
    auto engine =
        process::spawn({binary.native(), "-f", "-", "-d", dir_.path().native()}, kQuietEngine);
    if (!engine || !engine->write_stdin(fmt::format("mixed-port: {}\n", port))) return {};
    for (int i = 0; i < 400 && !port_probe(port, EngineTools{}); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (!port_probe(port, EngineTools{})) return {};
    return std::move(*engine);
  }

  TempDir dir_;
  RecordingScript pkill_{dir_.path(), "pkill", "exit 0"};
  std::optional<RecordingScript> lsof_;
};

TEST_F(KillStaleEngines, FreePortsNeedNothing) {
  LogCapture logs;
  const std::uint16_t ports[] = {testing::free_port(), 0};

  EXPECT_TRUE(
      kill_stale_engines("mihomo", engines_binary(), ports, tools_listing(1), kShortPauses));

  EXPECT_TRUE(pkill_.runs().empty());
  EXPECT_TRUE(logs.events().empty());
}

TEST_F(KillStaleEngines, AForeignListenerRefusesTheStartNamingItsOwner) {
  // Run as root, the pattern is for the account that ran sudo.
  testing::EnvGuard sudo_uid{"SUDO_UID", "1234"};
  const std::uint16_t port = testing::free_port();
  auto foreign = testing::EngineDouble::start(fmt::format("mixed-port: {}\n", port));
  ASSERT_TRUE(foreign);
  ASSERT_TRUE(foreign->wait_for_line("Mixed(http+socks) proxy listening"));
  EngineTools tools = tools_listing(foreign->pid());
  LogCapture logs;
  const std::uint16_t ports[] = {port};

  auto result = kill_stale_engines("mihomo", engines_binary(), ports, tools, kShortPauses);

  const std::string detail =
      fmt::format("port_in_use(ports=[{0}], owners=[({0}, [{1}])])", port, foreign->pid());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            EngineError::ports_taken(
                detail, {{.port = port, .pids = {static_cast<std::uint32_t>(foreign->pid())}}}));
  EXPECT_TRUE(logs.contains(fmt::format("[mihomo] 端口仍被占用 [{}]，强制清一次残留后重判", port)));
  EXPECT_TRUE(logs.contains(
      fmt::format("[mihomo] ❌ {} —— 拒绝启动,否则引擎 bind 失败却仍在跑 = 假连接", detail)));
  ASSERT_EQ(pkill_.runs().size(), 1u);
  EXPECT_TRUE(pkill_.runs()[0].starts_with(fmt::format("-9 -u {} -f ^/", invoking_uid_text())));
  EXPECT_TRUE(pkill_.runs()[0].ends_with("/engines/mihomo/mihomo( |$)"));
  EXPECT_FALSE(foreign->exited());
}

TEST_F(KillStaleEngines, AStaleEngineFromTheEnginesDirectoryIsKilledByPid) {
  const std::uint16_t port = testing::free_port();
  auto stale = listening_engine_at(dir_ / "engines" / "mihomo" / "mihomo-old", port);
  ASSERT_TRUE(stale);
  EngineTools tools = tools_listing(stale->pid());
  LogCapture logs;
  const std::uint16_t ports[] = {port};

  auto result = kill_stale_engines("mihomo", engines_binary(), ports, tools, kShortPauses);

  EXPECT_TRUE(result) << result.error().text;
  std::optional<process::ExitStatus> status = ended(*stale);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal(), SIGKILL);
  EXPECT_TRUE(logs.contains(
      fmt::format("[mihomo] 端口占用者 pid={} 是本 App 的残留引擎,已按 pid 强杀", stale->pid())));
}

TEST_F(KillStaleEngines, WithoutAnEnginesDirectoryNothingIsKilledByPid) {
  const std::filesystem::path binary = dir_ / "bin" / "mihomo";
  const std::uint16_t port = testing::free_port();
  auto running = listening_engine_at(binary, port);
  ASSERT_TRUE(running);
  const std::uint16_t ports[] = {port};

  auto result =
      kill_stale_engines("mihomo", binary, ports, tools_listing(running->pid()), kShortPauses);

  EXPECT_FALSE(result);
  EXPECT_EQ(*running->try_wait(), std::nullopt);
}

TEST(CleanupOversizedEngineLogs, RemovesOnlyRawLogsStrictlyOverTheCap) {
  TempDir dir;
  struct Row {
    std::string_view name;
    std::uint64_t size;
    bool removed;
  };
  const Row rows[] = {
      {"mihomo-stdio.log", kRawEngineLogCap + 1, true},
      {"xray-tun.log", kRawEngineLogCap + 10, true},
      {"mihomo-tun.log", kRawEngineLogCap, false},
      {"sing-box-stdio.log", 10, false},
      {"other-stdio.log", kRawEngineLogCap + 1, false},
  };
  for (const Row& row : rows) {
    testing::write_text_file(dir / row.name, "");
    std::filesystem::resize_file(dir / row.name, row.size);
  }
  LogCapture logs;

  EXPECT_EQ(cleanup_oversized_engine_logs(dir.path().native() + "//"), 2 * kRawEngineLogCap + 11);

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(std::filesystem::exists(dir / row.name), !row.removed);
  }
  EXPECT_EQ(logs.find("[adapter] 已 unlink 超上限的引擎裸日志").size(), 2u);
}

}  // namespace
}  // namespace quelt::engine
