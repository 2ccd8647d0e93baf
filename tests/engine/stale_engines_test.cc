#include "engine/stale_engines.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <csignal>
#include <memory>

#include "engine/detach_log.h"
#include "engine_double/engine_double_harness.h"
#include "platform/net.h"
#include "support/engine_stand_in.h"
#include "support/log_capture.h"
#include "support/recording_script.h"
#include "support/temp_dir.h"

namespace quelt::engine {
namespace {

using testing::LogCapture;
using testing::RecordingScript;
using testing::TempDir;

// Every poll and post-kill pause is 10 ms, so the busy-port cases end quickly.
constexpr EngineTimings kShortPauses{.port_release_poll = std::chrono::milliseconds(10),
                                     .after_kill_pause = std::chrono::milliseconds(10)};

TEST(LsofListenerPids, ReadsEveryNumberAsPrintedAndNothingElse) {
  TempDir dir;
  // The fake prints mixed tokens and exits 1; the output must be used despite the failing status.
  RecordingScript lsof(dir.path(), "lsof", "printf '123\\n+45\\nabc 6 -7 8x\\n123\\n'; exit 1");

  auto pids = lsof_listener_pids(9091, EngineTools{.lsof = lsof.path()});

  // Tokens split on whitespace are kept when they are all digits, with a leading plus allowed:
  // "123", "+45", "6" and "123" again stay, while "abc", "-7" and "8x" are dropped, and duplicates
  // keep their print order.
  EXPECT_EQ(pids, (std::vector<std::uint32_t>{123, 45, 6, 123}));
  // One run is recorded, with its arguments joined by spaces: TCP listeners only, terse PID
  // output, and the port.
  EXPECT_EQ(lsof.runs(), std::vector<std::string>{"-sTCP:LISTEN -ti tcp:9091"});
}

TEST(LsofListenerPids, NoListenerIsEmptyAndNoLsofIsAbsent) {
  TempDir dir;
  RecordingScript silent(dir.path(), "lsof", "exit 1");

  // No output gives an empty list, not nullopt.
  EXPECT_EQ(lsof_listener_pids(9091, EngineTools{.lsof = silent.path()}),
            std::vector<std::uint32_t>{});
  // With no lsof configured the result is nullopt, so a caller can tell "no listener" apart from
  // "no tool".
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
  // A free port and port 0 log nothing. A held port logs exactly one warning, even though it is
  // polled until the wait gives up.
  const Row rows[] = {
      {{testing::free_port(), 0}, {}},
      {{0, busy},
       {fmt::format("WARN proxy_engine::adapter_common: [mihomo] 端口仍被占用，等待释放 ports=[{}]",
                    busy)}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.ports.back());
    LogCapture logs;

    // No lsof is given, yet the busy port is still found.
    wait_ports_released("mihomo", row.ports, EngineTools{}, kShortPauses);

    EXPECT_EQ(logs.lines(), row.lines);
  }
}

class KillStaleEngines : public ::testing::Test {
 protected:
  // An lsof that names `pid` as the listener of every port.
  EngineTools tools_listing(pid_t pid) {
    // emplace replaces any earlier script, so the last call's pid is what lsof reports for every
    // port.
    lsof_.emplace(dir_.path(), "lsof", fmt::format("echo {}", pid));
    return EngineTools{.lsof = lsof_->path()};
  }
  // The folder the start launches its engines for.
  std::filesystem::path engine_dir() const { return dir_ / "mihomo"; }

  // The stand-in engine for `folder` with its mixed port on `port`, once
  // it listens there.
  static std::unique_ptr<testing::EngineDouble> listening_engine(
      std::uint16_t port, const std::filesystem::path& folder) {
    auto engine = testing::EngineDouble::start(fmt::format("mixed-port: {}\n", port), {}, folder);
    if (engine && !engine->wait_for_line("Mixed(http+socks) proxy listening")) return nullptr;
    return engine;
  }

  TempDir dir_;
  std::optional<RecordingScript> lsof_;
};

TEST_F(KillStaleEngines, FreePortsNeedNothing) {
  testing::EngineStandIn ours(engine_dir());
  ASSERT_TRUE(ours.started());
  LogCapture logs;
  const std::uint16_t ports[] = {testing::free_port(), 0};

  // lsof would name PID 1 for any port, but the ports are free, so nothing is killed or logged.
  EXPECT_TRUE(kill_stale_engines("mihomo", engine_dir(), ports, tools_listing(1), kShortPauses));

  EXPECT_TRUE(ours.running());
  EXPECT_TRUE(logs.events().empty());
}

TEST_F(KillStaleEngines, AForeignListenerRefusesTheStartNamingItsOwner) {
  const std::uint16_t port = testing::free_port();
  // The foreign engine runs in another folder, own-mihomo, so it is not this start's engine.
  auto foreign = listening_engine(port, dir_ / "own-mihomo");
  ASSERT_TRUE(foreign);
  EngineTools tools = tools_listing(foreign->pid());
  LogCapture logs;
  const std::uint16_t ports[] = {port};

  auto result = kill_stale_engines("mihomo", engine_dir(), ports, tools, kShortPauses);

  // Port 40000 held by PID 555 gives "port_in_use(ports=[40000], owners=[(40000, [555])])".
  const std::string detail =
      fmt::format("port_in_use(ports=[{0}], owners=[({0}, [{1}])])", port, foreign->pid());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            EngineError::ports_taken(
                detail, {{.port = port, .pids = {static_cast<std::uint32_t>(foreign->pid())}}}));
  // A forced cleanup and a second check are logged before the refusal.
  EXPECT_TRUE(logs.contains(fmt::format("[mihomo] 端口仍被占用 [{}]，强制清一次残留后重判", port)));
  EXPECT_TRUE(logs.contains(
      fmt::format("[mihomo] ❌ {} —— 拒绝启动,否则引擎 bind 失败却仍在跑 = 假连接", detail)));
  // The foreign owner is reported but never killed.
  EXPECT_FALSE(foreign->exited());
}

// Both run from the same file: the one launched for the start's folder is
// killed and its port freed; the other keeps its port, which refuses the
// start.
TEST_F(KillStaleEngines, KillsTheFoldersEngineAndNoOtherRunOfTheSameFile) {
  const std::uint16_t stale_port = testing::free_port();
  const std::uint16_t other_port = testing::free_port();
  auto stale = listening_engine(stale_port, engine_dir());
  auto other = listening_engine(other_port, dir_ / "own-mihomo");
  ASSERT_TRUE(stale && other);
  const std::uint16_t ports[] = {stale_port, other_port};

  // lsof names only the other engine's PID, yet the stale one is still found and killed as the
  // folder's engine.
  auto result =
      kill_stale_engines("mihomo", engine_dir(), ports, tools_listing(other->pid()), kShortPauses);

  ASSERT_FALSE(result);
  // Only other_port is still busy in the error, because stale_port was freed.
  EXPECT_EQ(result.error().busy_ports,
            (std::vector<BusyPort>{
                {.port = other_port, .pids = {static_cast<std::uint32_t>(other->pid())}}}));
  const std::optional<process::ExitStatus> status = stale->wait_exit();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal(), SIGKILL);
  EXPECT_FALSE(other->exited());
}

TEST(CleanupOversizedEngineLogs, RemovesOnlyRawLogsStrictlyOverTheCap) {
  TempDir dir;
  struct Row {
    std::string_view name;
    std::uint64_t size;
    bool removed;
  };
  // Only mihomo and xray raw logs strictly over the cap go. A log exactly at the cap, a small one,
  // and one for an unlisted engine name stay.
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

  // The directory is given with trailing slashes; the return value is the bytes removed, (cap + 1)
  // + (cap + 10) = 2 * cap + 11.
  EXPECT_EQ(cleanup_oversized_engine_logs(dir.path().native() + "//"), 2 * kRawEngineLogCap + 11);

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(std::filesystem::exists(dir / row.name), !row.removed);
  }
  // One log line is written for each removed file.
  EXPECT_EQ(logs.find("[adapter] 已 unlink 超上限的引擎裸日志").size(), 2u);
}

}  // namespace
}  // namespace quelt::engine
