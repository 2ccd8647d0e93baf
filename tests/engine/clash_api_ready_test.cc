#include "engine/clash_api_ready.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine_double/engine_double_harness.h"
#include "support/dead_port.h"
#include "support/http_server.h"
#include "support/log_capture.h"

namespace quelt::engine {
namespace {

using testing::Answer;
using testing::HttpServer;
using testing::LogCapture;

Answer status_only(int code) { return Answer::text(code, ""); }

// The test's own servers stand in for the engine: their listeners are
// sockets of this process.
EngineControlApi served_here(std::uint16_t port) {
  return {.port = port, .engine_pid = ::getpid()};
}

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
    runtime::Runtime rt;
    EXPECT_EQ(wait_clash_api_ready(rt, 0, 200, served_here(server.port())), row.readiness);
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

TEST(WaitClashApiReady, PollsUntilA2xxAndLogsTheAttempt) {
  HttpServer server;
  server.script("GET", "/proxies", {status_only(503), status_only(502), status_only(200)});
  LogCapture logs;
  runtime::Runtime rt;
  ASSERT_EQ(wait_clash_api_ready(rt, 30000, 10, served_here(server.port())), ApiReadiness::Ready);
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
  EXPECT_EQ(wait_clash_api_ready(rt, 300, 50, served_here(port)), ApiReadiness::NotReady);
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
  LogCapture logs;
  runtime::Runtime rt;
  // The parent (the test runner) holds no socket of this server. A wait
  // that went on would poll for an hour.
  const EngineControlApi api{.port = server.port(), .engine_pid = ::getppid()};
  EXPECT_EQ(wait_clash_api_ready(rt, 3'600'000, 50, api), ApiReadiness::PortTaken);
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(
      logs.contains(fmt::format("[clash-api] wait_clash_api_ready: 端口 {} 的监听者不是引擎进程 "
                                "PID={}, 不再轮询 (第 1 次轮询)",
                                server.port(), ::getppid())));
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
  EXPECT_EQ(wait_clash_api_ready(rt, 0, 200, served_here(server.port())), ApiReadiness::NotReady);
  EXPECT_TRUE(logs.contains("[clash-api] wait_clash_api_ready: 硬超时熔断 hard=1000ms"));
}

}  // namespace
}  // namespace quelt::engine
