/*
 * Tests the control API client. Timeouts are reduced to whole-millisecond keys, and a cache hands
 * out one client per key. The client sends the secret recorded for the port, with a JSON content
 * type when there is a body, bypasses environment proxies and limits the whole exchange in time.
 * The later tests cover a refused secret: the client may take the secret stored beside a
 * launch-recorded engine and resend once; otherwise it reports the refusal and marks the port. The
 * last tests drive raw loopback listeners from threads to check that requests after a port is
 * judged go over new connections.
 */
#include "engine/clash_api_client.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "engine/controller_secret.h"
#include "engine/engine_launch_record.h"
#include "engine/ownership/engine_listener.h"
#include "platform/net.h"
#include "support/engine_stand_in.h"
#include "support/env_guard.h"
#include "support/http_proxy.h"
#include "support/http_server.h"
#include "support/secret_guarded_answer.h"
#include "support/socket_io.h"
#include "support/temp_dir.h"

namespace quelt::engine {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::HttpServer;

// Each timeout maps to its whole milliseconds, truncated: 3000500us gives 3000 and 999999ns gives
// 0, and zero or negative timeouts give 0.
TEST(ControlClientKey, CountsWholeMilliseconds) {
  struct Row {
    std::chrono::nanoseconds timeout;
    std::uint64_t key;
  };
  const std::vector<Row> rows = {
      {3s, 3000},       {3000500us, 3000}, {2500900us, 2500}, {999999ns, 0},
      {0ns, 0},         {-1s, 0},          {400ms, 400},      {31000ms, 31000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.timeout.count());
    EXPECT_EQ(control_client_key(row.timeout), row.key);
  }
}

TEST(ControlClientCache, SharesOneClientPerKey) {
  ControlClientCache cache;
  // 3s and 3000500us both reduce to key 3000, so they share this client; 2s makes a second key,
  // which is why the size ends at 2.
  const auto three = cache.get(3s);
  EXPECT_EQ(cache.get(3s), three);
  EXPECT_EQ(cache.get(3000500us), three);
  EXPECT_NE(cache.get(2s), three);
  EXPECT_EQ(three->timeout(), 3000ms);
  EXPECT_EQ(cache.size(), 2u);
}

// Keys 1000 to 1031 fill the cache with 32 clients; a 33rd key empties it before adding its own,
// leaving size 1, and asking for 1000ms again builds a new client.
TEST(ControlClientCache, EmptiesWhenFullAndEarlierClientsKeepWorking) {
  HttpServer server;
  server.answer("GET", "/version", Answer::text(200, R"({"version":"v1"})"));
  ControlClientCache cache;
  const auto first = cache.get(1000ms);
  for (int i = 1; i < 32; ++i) (void)cache.get(std::chrono::milliseconds(1000 + i));
  EXPECT_EQ(cache.size(), 32u);

  (void)cache.get(5000ms);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_NE(cache.get(1000ms), first);

  // The client handed out before the cache emptied is still held here and must still complete a
  // request.
  const auto answer = first->send({.port = server.port(), .path = "/version"});
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ(answer->status, 200);
}

TEST(ControlApiClient, SendsTheSecretOfThePortAndTheJsonBody) {
  HttpServer server;
  server.answer("PATCH", "/configs", Answer::text(204, ""));
  // Called without a directory, this records the secret for the port alone, so the client has a
  // secret to send as Bearer.
  record_controller_secret(server.port(), "0123abcd");

  const auto client = clash_api_client(3s);
  const auto answer = client->send(
      {.method = "PATCH", .port = server.port(), .path = "/configs", .json_body = R"({"mode":"rule"})"});
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ(answer->status, 204);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer 0123abcd");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].body, R"({"mode":"rule"})");
}

// With no recorded secret and no JSON body, neither Authorization nor Content-Type is sent.
TEST(ControlApiClient, SendsNoAuthorizationToAPortWithoutASecret) {
  HttpServer server;
  server.answer("GET", "/proxies", Answer::text(200, "{}"));
  const auto answer = clash_api_client(2s)->send({.port = server.port(), .path = "/proxies"});
  ASSERT_TRUE(answer.has_value());
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Authorization"), std::nullopt);
  EXPECT_EQ(requests[0].header("Content-Type"), std::nullopt);
}

TEST(ControlApiClient, IgnoresTheEnvironmentsProxies) {
  HttpServer server;
  server.answer("GET", "/version", Answer::text(200, "{}"));
  // Every proxy variable points at a live local proxy and no_proxy is cleared, so any request
  // honouring the environment would appear in the proxy's request lines.
  testing::HttpProxy proxy;
  testing::EnvGuard http_proxy("http_proxy", proxy.url());
  testing::EnvGuard upper_http_proxy("HTTP_PROXY", proxy.url());
  testing::EnvGuard all_proxy("all_proxy", proxy.url());
  testing::EnvGuard no_proxy("no_proxy", std::nullopt);

  const auto answer = clash_api_client(2s)->send({.port = server.port(), .path = "/version"});
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(proxy.request_lines().empty());
}

TEST(ControlApiClient, AppliesItsTimeLimitToTheWholeExchange) {
  HttpServer server;
  Answer stalled;
  stalled.stall = true;
  server.answer("GET", "/proxies", stalled);
  // The server never answers; with a 200ms limit the send must fail with a Timeout kind rather
  // than wait.
  const auto answer = ControlApiClient(200ms).send({.port = server.port(), .path = "/proxies"});
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().kind, http::HttpError::Kind::Timeout);
}

// A listener of this process that takes only `accepted` on GET /version;
// this process holds `held` for its port, kept in `dir`.
struct RefusingListener {
  // The server answers 200 only when the request carries `accepted`, while `held` is recorded as
  // the port's secret in `dir`, so a first request fails with 401.
  RefusingListener() {
    testing::answer_with_secret(server, "GET", "/version", accepted,
                                Answer::text(200, R"({"version":"v1"})"));
    record_controller_secret(server.port(), held, dir.path());
  }

  // As the launch record of the engine of `dir` names it: a process
  // launched for `dir`, holding the listener.
  void record_as_the_engine() {
    launched = std::make_unique<testing::EngineStandIn>(
        dir.path(), testing::EngineStandIn::Options{.held_port = server.port()});
    ASSERT_TRUE(launched->started());
    const auto launch = observe_engine_launch(launched->pid(), server.port(), server.port());
    ASSERT_TRUE(launch.has_value());
    ASSERT_TRUE(write_engine_launch_record(dir.path(), *launch));
  }
  // A secret file as a start writes it, at `file` (by default the one of
  // `dir`).
  void store(std::uint16_t port, const std::string& secret,
             const std::filesystem::path& file = {}) const {
    // The file holds the port and secret as JSON, the shape a start writes.
    testing::write_text_file(file.empty() ? dir / kControllerSecretFileName : file,
                             fmt::format(R"({{"api_port":{},"secret":"{}"}})", port, secret));
  }
  // One entry per request received, in order, holding nullopt where no Authorization header was
  // sent.
  std::vector<std::optional<std::string>> authorizations_sent() const {
    std::vector<std::optional<std::string>> sent;
    for (const auto& request : server.requests()) sent.push_back(request.header("Authorization"));
    return sent;
  }

  HttpServer server;
  testing::TempDir dir;
  // Both secrets are 64 characters and differ, so a header shows which one was sent.
  const std::string accepted = std::string(64, 'b');
  const std::string held = std::string(64, 'a');
  std::unique_ptr<testing::EngineStandIn> launched;
};

// The held secret is refused with 401; the client reads the stored file, resends with the accepted
// secret, records it for the port and leaves the port unmarked.
TEST(RefusedSecret, TheSecretItsStarterStoredIsTakenAndTheRequestSentAgain) {
  RefusingListener engine;
  engine.record_as_the_engine();
  engine.store(engine.server.port(), engine.accepted);

  const auto answer =
      clash_api_client(2s)->send({.port = engine.server.port(), .path = "/version"});

  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(engine.authorizations_sent(),
            (std::vector<std::optional<std::string>>{"Bearer " + engine.held,
                                                     "Bearer " + engine.accepted}));
  EXPECT_EQ(controller_secret_for(engine.server.port()), engine.accepted);
  EXPECT_FALSE(controller_secret_refused(engine.server.port()));
}

// Each way the stored secret cannot be had: the stored secret is not sent,
// the caller reads the refusal, and the port is marked refused.
TEST(RefusedSecret, WhatCannotBeTakenLeavesTheRefusal) {
  // Rows default to port-secret credentials and one request, the refused one with nothing resent.
  struct Row {
    std::string name;
    std::function<void(RefusingListener&)> setup;
    Credentials credentials = Credentials::PortSecret;
    std::size_t requests = 1;
  };
  const Row rows[] = {
      {"no launch record names the listener",
       [](RefusingListener& e) { e.store(e.server.port(), e.accepted); }},
      {"the secret file is a symlink",
       [](RefusingListener& e) {
         e.record_as_the_engine();
         e.store(e.server.port(), e.accepted, e.dir / "elsewhere.json");
         std::filesystem::create_symlink(e.dir / "elsewhere.json",
                                         e.dir / kControllerSecretFileName);
       }},
      {"the secret file names another port",
       [](RefusingListener& e) {
         e.record_as_the_engine();
         // The file names the port after the listener's, so its secret does not apply.
         e.store(static_cast<std::uint16_t>(e.server.port() + 1), e.accepted);
       }},
      {"no secret file", [](RefusingListener& e) { e.record_as_the_engine(); }},
      {"the stored secret is the refused one",
       [](RefusingListener& e) {
         e.record_as_the_engine();
         // Storing the secret that was just refused gives nothing new, so no second request is
         // sent.
         e.store(e.server.port(), e.held);
       }},
      {"the request's body carries the secret",
       [](RefusingListener& e) {
         // The same setup as the first test succeeds there; only the credentials differ, and they
         // alone block the resend.
         e.record_as_the_engine();
         e.store(e.server.port(), e.accepted);
       },
       Credentials::PortSecretAsInBody},
      {"the stored secret is refused as well",
       [](RefusingListener& e) {
         e.record_as_the_engine();
         // A third secret is taken and resent but refused again, giving two requests and a 401.
         e.store(e.server.port(), std::string(64, 'c'));
       },
       Credentials::PortSecret, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RefusingListener engine;
    row.setup(engine);

    const auto answer = clash_api_client(2s)->send(
        {.port = engine.server.port(), .path = "/version", .credentials = row.credentials});

    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    EXPECT_EQ(answer->status, 401);
    const auto sent = engine.authorizations_sent();
    EXPECT_EQ(sent.size(), row.requests);
    // In every row the accepted secret never reaches the server.
    EXPECT_EQ(std::ranges::count(sent, "Bearer " + engine.accepted), 0);
    // Only port-secret credentials mark the port as refused; the body-carried variant leaves it
    // unmarked.
    EXPECT_EQ(controller_secret_refused(engine.server.port()),
              row.credentials == Credentials::PortSecret);
  }
}

// A streamed answer: the refusal reaches the receiver only when no renewed
// secret follows it.
TEST(RefusedSecret, AStreamingReceiverSeesOnlyTheAnswerThatStands) {
  RefusingListener engine;
  engine.record_as_the_engine();
  // Collects every head status and the joined body that reach the receiver during one streamed
  // request.
  const auto seen = [&engine] {
    std::vector<std::uint16_t> statuses;
    std::string body;
    const http::StreamReceiver receiver{
        .on_head =
            [&](const http::HttpResponse& head) {
              statuses.push_back(head.status);
              return true;
            },
        .on_chunk =
            [&](std::string_view chunk) {
              body.append(chunk);
              return true;
            },
    };
    const auto answer = clash_api_client(2s)->send_streaming(
        {.port = engine.server.port(), .path = "/version"}, receiver);
    EXPECT_TRUE(answer.has_value());
    return std::pair(statuses, body);
  };

  // With no stored file, the 401 and its body stand, so the receiver sees them.
  EXPECT_EQ(seen(), std::pair(std::vector<std::uint16_t>{401},
                              std::string(R"({"message":"Unauthorized"})")));
  // Once a stored secret exists, the interim 401 is held back and only the resent request's 200
  // reaches the receiver.
  engine.store(engine.server.port(), engine.accepted);
  EXPECT_EQ(seen(), std::pair(std::vector<std::uint16_t>{200}, std::string(R"({"version":"v1"})")));
}

// A listener answers keep-alive; after the port was judged (whatever the
// verdict), the next request connects anew: the connection kept from before
// may lead to a program that held the port then.
TEST(ControlApiClient, ARequestAfterAJudgementGoesOverANewConnection) {
  // A complete answer without Connection: close, so the client may keep the connection for reuse.
  constexpr std::string_view kKeptAlive = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}";
  auto listener = net::Listener::bind(net::SocketAddress::loopback_v4(0), 16);
  ASSERT_TRUE(listener.has_value());
  const std::uint16_t port = listener->local_address().port();
  const ControlApiClient client(10s);
  std::stop_source done;  // once the client's second request is over
  const auto version = [&client, port] {
    const auto answer = client.send({.port = port, .path = "/version"});
    EXPECT_TRUE(answer.has_value() && answer->status == 200);
  };

  // The first request runs in a thread because this thread must accept and answer it.
  std::jthread first(version);
  auto earlier = listener->accept();
  ASSERT_TRUE(earlier.has_value());
  EXPECT_NE(testing::read_request_head(earlier->socket), "");
  ASSERT_TRUE(earlier->socket.write_all(testing::bytes_of(kKeptAlive)));
  first.join();

  // Judging the port is the event after which the kept connection may no longer be used, whatever
  // verdict it returns.
  testing::TempDir dir;
  (void)judge_loopback_listener(port, dir.path().c_str(), this_run_record_owners());
  // Stopping `done` after the second request lets the accept below give up if the client never
  // connects anew.
  std::jthread second([&] {
    version();
    done.request_stop();
  });
  // Reading the kept socket should give nothing because the client has dropped it. If a request
  // does arrive, it is answered so the thread can finish before the test returns.
  const std::string over_earlier = testing::read_request_head(earlier->socket);
  EXPECT_EQ(over_earlier, "");
  if (!over_earlier.empty()) {
    (void)earlier->socket.write_all(testing::bytes_of(kKeptAlive));
    return;
  }
  // The stop token keeps this accept from blocking forever if the request went elsewhere.
  auto later = listener->accept(done.get_token());
  ASSERT_TRUE(later.has_value());
  EXPECT_NE(testing::read_request_head(later->socket), "");
  ASSERT_TRUE(later->socket.write_all(testing::bytes_of(kKeptAlive)));
}

// Another account's program takes the control port while the engine
// restarts, accepts a request, lets the engine listen again and answers
// 401 keep-alive on the connection it kept: the port is judged ours then,
// and the stored secret goes to the engine over a new connection, never
// over the kept one.
TEST(RefusedSecret, TheRenewedSecretNeverGoesOverAConnectionOpenedBeforeTheJudgement) {
  // The plain and streaming sends are each checked for the same rule.
  for (const bool streaming : {false, true}) {
    SCOPED_TRACE(streaming ? "send_streaming" : "send");
    testing::TempDir dir;
    const std::string held(64, 'a');
    const std::string accepted(64, 'b');
    const ControlApiClient client(10s);
    std::stop_source done;  // once the client's request is over
    std::uint16_t port = 0;
    std::optional<net::Socket> kept;
    std::jthread request;
    {
      // This taker stands in for another account's program that grabbed the port; `held` is
      // recorded for that port in `dir`.
      auto taker = net::Listener::bind(net::SocketAddress::loopback_v4(0), 16);
      ASSERT_TRUE(taker.has_value());
      port = taker->local_address().port();
      record_controller_secret(port, held, dir.path());
      // The request runs in a thread while this thread plays both listeners, and it stops `done`
      // when the request ends.
      request = std::jthread([&client, &done, port, streaming] {
        const ControlRequest version{.port = port, .path = "/version"};
        const auto answer =
            streaming ? client.send_streaming(version, {}) : client.send(version);
        EXPECT_TRUE(answer.has_value() && answer->status == 200);
        done.request_stop();
      });
      auto first = taker->accept();
      ASSERT_TRUE(first.has_value());
      // The first request, over the taker's connection, carries the held secret.
      EXPECT_NE(testing::read_request_head(first->socket).find("Bearer " + held),
                std::string::npos);
      // The connection outlives the taker's listener, which closes at the end of this block.
      kept = std::move(first->socket);
    }  // the taker stops listening and keeps the connection

    // The engine listens on the same port again, is recorded as launched for `dir`, and has the
    // accepted secret stored, so the port now judges as ours.
    auto engine = net::Listener::bind(net::SocketAddress::loopback_v4(port), 16);
    ASSERT_TRUE(engine.has_value());
    testing::EngineStandIn launched(dir.path(), {.held_port = port});
    ASSERT_TRUE(launched.started());
    const auto launch = observe_engine_launch(launched.pid(), port, port);
    ASSERT_TRUE(launch.has_value());
    ASSERT_TRUE(write_engine_launch_record(dir.path(), *launch));
    testing::write_text_file(dir / kControllerSecretFileName,
                             fmt::format(R"({{"api_port":{},"secret":"{}"}})", port, accepted));

    const auto answer_head = [](std::string_view status) {
      return fmt::format("HTTP/1.1 {}\r\nContent-Length: 2\r\n\r\n{{}}", status);
    };
    // The 401 on the kept connection triggers the judgement and the resend, which must not reuse
    // this connection.
    ASSERT_TRUE(kept->write_all(testing::bytes_of(answer_head("401 Unauthorized"))));
    const std::string over_kept = testing::read_request_head(*kept);
    EXPECT_EQ(over_kept, "");
    // If the client did resend here, answering 200 lets its thread finish before moving to the
    // next case.
    if (!over_kept.empty()) {
      (void)kept->write_all(testing::bytes_of(answer_head("200 OK")));
      continue;
    }
    // The resend must arrive as a new connection to the engine, carrying the accepted secret.
    auto resent = engine->accept(done.get_token());
    ASSERT_TRUE(resent.has_value());
    EXPECT_NE(testing::read_request_head(resent->socket).find("Bearer " + accepted),
              std::string::npos);
    ASSERT_TRUE(resent->socket.write_all(testing::bytes_of(answer_head("200 OK"))));
  }
}

}  // namespace
}  // namespace quelt::engine
