#include "engine/clash_api_ready.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine_double/engine_double_harness.h"
#include "support/dead_port.h"
#include "support/engine_stand_in.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace quelt::engine {
namespace {

using testing::Answer;
using testing::HttpServer;
using testing::LogCapture;

Answer status_only(int code) { return Answer::text(code, ""); }

// The test's own server stands in for the engine's API, its listener
// handed to a process of the test's that stands for the engine (as an
// engine's listener is a socket of the engine's process) while the test
// goes on serving it. This process cannot stand for the engine itself: as
// PID 1 of a PID namespace it would be refused, as every PID below 2 is.
struct ServedEngine {
  explicit ServedEngine(const HttpServer& server)
      : process(dir.path(), {.held_port = server.port()}),
        api{.port = server.port(), .engine_pid = process.pid()} {}

  testing::TempDir dir;
  testing::EngineStandIn process;
  EngineControlApi api;
};

// A time-out for waits that end at their first poll: reached only when the
// wait goes on.
constexpr std::uint64_t kUnreachedTimeoutMs = 10'000;

TEST(WaitClashApiReady, TimeoutZeroSendsExactlyOneRequest) {
  struct Row {
    int status;
    ApiReadiness readiness;
  };
  for (const Row row : {Row{204, ApiReadiness::Ready}, Row{200, ApiReadiness::Ready},
                        Row{503, ApiReadiness::NotReady}, Row{401, ApiReadiness::NotReady}}) {
    SCOPED_TRACE(row.status);
    HttpServer server;
    server.answer("GET", "/proxies", status_only(row.status));
    const ServedEngine engine(server);
    runtime::Runtime rt;
    EXPECT_EQ(wait_clash_api_ready(rt, 0, 200, engine.api), row.readiness);
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

TEST(WaitClashApiReady, PollsUntilA2xxAndLogsTheAttempt) {
  HttpServer server;
  server.script("GET", "/proxies", {status_only(503), status_only(502), status_only(200)});
  const ServedEngine engine(server);
  LogCapture logs;
  runtime::Runtime rt;
  ASSERT_EQ(wait_clash_api_ready(rt, 30000, 10, engine.api), ApiReadiness::Ready);
  EXPECT_EQ(server.requests().size(), 3u);
  const std::string url = fmt::format("http://127.0.0.1:{}/proxies", server.port());
  EXPECT_TRUE(logs.contains(fmt::format(
      "[clash-api] wait_clash_api_ready: 开始轮询 url={}, timeout=30000ms, poll=10ms", url)));
  EXPECT_TRUE(logs.contains("[clash-api] wait_clash_api_ready: 第 1 次轮询非 2xx (status=503)"));
  EXPECT_TRUE(logs.contains(
      fmt::format("[clash-api] wait_clash_api_ready: 就绪 url={}, 第 3 次轮询命中", url)));
}

TEST(WaitClashApiReady, GivesUpAfterTheTimeoutWhenNothingListens) {
  const testing::DeadPort nothing_listens;
  const std::uint16_t port = nothing_listens.port();
  LogCapture logs;
  runtime::Runtime rt;
  const EngineControlApi api{.port = port, .engine_pid = ::getpid()};
  EXPECT_EQ(wait_clash_api_ready(rt, 300, 50, api), ApiReadiness::NotReady);
  const auto ended = logs.find("[clash-api] wait_clash_api_ready: 超时退出(调用方按 Err 降级)");
  ASSERT_EQ(ended.size(), 1u);
  ASSERT_EQ(ended[0].fields.size(), 3u);
  EXPECT_EQ(ended[0].fields[0].text, fmt::format("http://127.0.0.1:{}/proxies", port));
  EXPECT_EQ(ended[0].fields[1].key, "attempts");
  EXPECT_EQ(ended[0].fields[2].key, "elapsed_ms");
  EXPECT_TRUE(logs.contains("[clash-api] wait_clash_api_ready: 第 1 次轮询未发出: 端口尚无监听者"));
}

TEST(WaitClashApiReady, AListenerOfAnotherProcessEndsTheWaitUnasked) {
  HttpServer server;
  server.answer("GET", "/proxies", status_only(200));
  // A process of the test's that holds no socket of this server.
  testing::TempDir dir;
  testing::EngineStandIn engine(dir.path());
  ASSERT_TRUE(engine.started());
  LogCapture logs;
  runtime::Runtime rt;
  const EngineControlApi api{.port = server.port(), .engine_pid = engine.pid()};
  EXPECT_EQ(wait_clash_api_ready(rt, kUnreachedTimeoutMs, 50, api), ApiReadiness::PortTaken);
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(
      logs.contains(fmt::format("[clash-api] wait_clash_api_ready: 端口 {} 的监听者不是引擎进程 "
                                "PID={}, 不再轮询 (第 1 次轮询)",
                                server.port(), engine.pid())));
}

TEST(WaitClashApiReady, AListenerWhileTheEngineCannotBeSeenIsWaitedOnUnasked) {
  HttpServer server;
  server.answer("GET", "/proxies", status_only(200));
  LogCapture logs;
  runtime::Runtime rt;
  // No process has this PID: whose listener it is cannot be told.
  const EngineControlApi api{.port = server.port(), .engine_pid = 2147483647};
  EXPECT_EQ(wait_clash_api_ready(rt, 300, 50, api), ApiReadiness::NotReady);
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(logs.contains(
      "[clash-api] wait_clash_api_ready: 第 1 次轮询未发出: 无法判定监听者是否为引擎进程 "
      "PID=2147483647"));
}

TEST(WaitClashApiReady, HardLimitEndsAWaitOnAnApiThatNeverAnswers) {
  HttpServer server;
  Answer stalled;
  stalled.stall = true;
  server.answer("GET", "/proxies", stalled);
  LogCapture logs;
  runtime::Runtime rt;
  // Each request may take 2 s; the hard limit of 0 + 1000 ms comes first.
  const ServedEngine engine(server);
  EXPECT_EQ(wait_clash_api_ready(rt, 0, 200, engine.api), ApiReadiness::NotReady);
  EXPECT_TRUE(logs.contains("[clash-api] wait_clash_api_ready: 硬超时熔断 hard=1000ms"));
}

}  // namespace
}  // namespace quelt::engine
