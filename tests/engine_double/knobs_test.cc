// The stand-in engine's test knobs, one behaviour each.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine_double/engine_double_harness.h"
#include "platform/json.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace quelt::testing {
namespace {

// No engine of its own: each test starts one, with its knobs passed as environment variables, on
// ports chosen when the fixture is built for that test.
class EngineDoubleKnobTest : public ::testing::Test {
 protected:
  // A minimal configuration with a control API (no secret) and a mixed port.
  std::unique_ptr<EngineDouble> start(EngineDouble::Env env, std::string_view proxies = "") {
    // No secret is configured, so the helpers pass an empty one. `proxies` is appended verbatim,
    // so it must be whole YAML lines; doubled braces are literal for fmt.
    auto engine =
        EngineDouble::start(fmt::format("mixed-port: {}\nexternal-controller: 127.0.0.1:{}\n"
                                        "tun: {{enable: false, device: quelt_tun}}\n{}",
                                        mixed_port_, api_port_, proxies),
                            std::move(env));
    // EXPECT rather than ASSERT, since this helper returns a value; callers ASSERT on what it
    // returns.
    EXPECT_TRUE(engine);
    return engine;
  }

  // These omit the msg="..." wrapper the other suite matches; wait_for_line matches a substring
  // and returns the whole line, as PrintsExtraLinesAtStart shows.
  std::string api_line() const {
    return fmt::format("RESTful API listening at: 127.0.0.1:{}", api_port_);
  }
  std::string mixed_line() const {
    return fmt::format("Mixed(http+socks) proxy listening at: 127.0.0.1:{}", mixed_port_);
  }

  // A transport failure yields 0, a status no server sends, so a closed API never reads as any
  // expected status.
  int version_status() const {
    const auto response = api_request(api_port_, "GET", "/version", "");
    return response ? response->status : 0;
  }

  std::uint16_t mixed_port_ = free_port();
  std::uint16_t api_port_ = free_port();
};

// The API line is awaited first, so the engine has served before it exits with code 3 once 200 ms
// have passed.
TEST_F(EngineDoubleKnobTest, ExitsWithTheGivenCodeAfterTheGivenDelay) {
  auto engine = start({{"ENGINE_DOUBLE_EXIT_CODE", "3"}, {"ENGINE_DOUBLE_EXIT_AFTER_MS", "200"}});
  ASSERT_TRUE(engine);
  EXPECT_TRUE(engine->wait_for_line(api_line()));
  const auto status = engine->wait_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code(), 3);
}

TEST_F(EngineDoubleKnobTest, BringsTheControlApiUpLate) {
  auto engine = start({{"ENGINE_DOUBLE_API_DELAY_MS", "2000"}});
  ASSERT_TRUE(engine);
  ASSERT_TRUE(engine->wait_for_line(mixed_line()));
  // The mixed port serves already; the control API is not there yet.
  const auto early = api_request(api_port_, "GET", "/version", "");
  // The early call must be refused outright with ConnectFailed, not time out, while the mixed port
  // already serves.
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().kind, http::HttpError::Kind::ConnectFailed);
  ASSERT_TRUE(engine->wait_for_line(api_line()));
  EXPECT_EQ(version_status(), 200);
}

// Each "METHOD path=list" entry answers its route with the listed statuses in order, one per
// request, and normal handling follows. GET /version therefore gives 503, 503, then 200 from then
// on, and PATCH /configs gives 502, then 204.
TEST_F(EngineDoubleKnobTest, AnswersScriptedStatusesFirst) {
  auto engine = start({{"ENGINE_DOUBLE_SCRIPT", "GET /version=503,503,200; PATCH /configs=502"}});
  ASSERT_TRUE(engine);
  ASSERT_TRUE(engine->wait_for_line(api_line()));
  const auto first = api_request(api_port_, "GET", "/version", "");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->status, 503);
  EXPECT_EQ(first->body, "{\"message\":\"Service Unavailable\"}\n");
  EXPECT_EQ(version_status(), 503);
  EXPECT_EQ(version_status(), 200);
  EXPECT_EQ(version_status(), 200);
  const auto version = api_request(api_port_, "GET", "/version", "");
  ASSERT_TRUE(version.has_value());
  EXPECT_EQ(version->body, "{\"meta\":true,\"version\":\"v1.19.0\"}\n");

  for (const int expected : {502, 204}) {
    const auto patch = api_request(api_port_, "PATCH", "/configs", "", R"({"mode":"global"})");
    ASSERT_TRUE(patch.has_value());
    EXPECT_EQ(patch->status, expected);
  }
}

TEST_F(EngineDoubleKnobTest, IgnoresSigtermWhenAskedAndDiesOnSigkill) {
  auto engine = start({{"ENGINE_DOUBLE_IGNORE_SIGTERM", "1"}});
  ASSERT_TRUE(engine);
  ASSERT_TRUE(engine->wait_for_line(api_line()));
  engine->signal(SIGTERM);
  // An ignored signal is dropped when sent, so the engine still serves
  // after it and has not begun to shut down.
  EXPECT_EQ(version_status(), 200);
  // exited() only reads the current state and does not wait.
  EXPECT_FALSE(engine->exited().has_value());
  for (const std::string& line : engine->lines())
    EXPECT_EQ(line.find("shutting down"), std::string::npos);

  engine->signal(SIGKILL);
  const auto status = engine->wait_exit();
  ASSERT_TRUE(status.has_value());
  // The status reports the killing signal rather than an exit code.
  EXPECT_EQ(status->signal(), SIGKILL);
}

TEST_F(EngineDoubleKnobTest, PrintsExtraLinesAtStart) {
  const std::string bind_line =
      "time=\"2024-05-01T10:00:00+08:00\" level=error msg=\"Start Mixed(http+socks) server error: "
      "listen tcp 127.0.0.1:7890: bind: address already in use\"";
  const std::string tun_line =
      "level=error msg=\"Start TUN listening error: configure tun interface: operation not "
      "permitted\"";
  // Lines are separated by the two characters backslash and n, not by a newline; the engine prints
  // each one on its own line, verbatim.
  auto engine = start({{"ENGINE_DOUBLE_EXTRA_OUTPUT", bind_line + "\\n" + tun_line}});
  ASSERT_TRUE(engine);
  ASSERT_TRUE(engine->wait_for_line(mixed_line()));
  EXPECT_EQ(engine->wait_for_line("address already in use"), bind_line);
  EXPECT_EQ(engine->wait_for_line("Start TUN listening error"), tun_line);
}

// The configuration says tun is disabled with device quelt_tun, yet /configs must report the state
// given through the environment.
TEST_F(EngineDoubleKnobTest, ReportsTheTunStateItIsGiven) {
  auto engine =
      start({{"ENGINE_DOUBLE_TUN_ENABLE", "true"}, {"ENGINE_DOUBLE_TUN_DEVICE", "utun9"}});
  ASSERT_TRUE(engine);
  ASSERT_TRUE(engine->wait_for_line(api_line()));
  const auto configs = api_request(api_port_, "GET", "/configs", "");
  ASSERT_TRUE(configs.has_value());
  const auto body = json::parse(configs->body);
  ASSERT_TRUE(body.has_value()) << configs->body;
  EXPECT_EQ((*body)["tun"], json::Value({{"enable", true}, {"device", "utun9"}}));
}

// Two shadowsocks proxies whose server is `node`: "slow" and "quick".
std::string two_proxies(const HttpServer& node) {
  return fmt::format(
      "proxies:\n"
      "  - {{name: slow, type: ss, server: 127.0.0.1, port: {0}, cipher: aes-128-gcm, password: "
      "p}}\n"
      "  - {{name: quick, type: ss, server: 127.0.0.1, port: {0}, cipher: aes-128-gcm, password: "
      "p}}\n",
      node.port());
}

// "slow" is paused 60000 ms, far past its 300 ms timeout, so its delay test gives up with 504
// before ever reaching the origin, while "quick" is unaffected and makes exactly one origin
// request.
TEST_F(EngineDoubleKnobTest, PausesTheDelayTestOfANamedProxyUpToItsLimit) {
  HttpServer origin;
  origin.answer("GET", "/generate_204", Answer::text(204, ""));
  auto engine = start({{"ENGINE_DOUBLE_DELAY_PAUSE", "slow=60000"}}, two_proxies(origin));
  ASSERT_TRUE(engine);
  ASSERT_TRUE(engine->wait_for_line(api_line()));
  const auto delay = [&](std::string_view name) {
    return api_request(
        api_port_, "GET",
        fmt::format("/proxies/{}/delay?url={}&timeout=300", name, origin.url("/generate_204")), "");
  };
  const auto slow = delay("slow");
  ASSERT_TRUE(slow.has_value());
  EXPECT_EQ(slow->status, 504);
  EXPECT_EQ(slow->body, "{\"message\":\"Timeout\"}\n");
  // The paused test never reached the test URL; the other proxy's does.
  EXPECT_TRUE(origin.requests().empty());
  const auto quick = delay("quick");
  ASSERT_TRUE(quick.has_value());
  EXPECT_EQ(quick->status, 200);
  EXPECT_EQ(origin.requests().size(), 1u);
}

// The paused answer is still due when the engine ends; other requests are
// answered meanwhile.
TEST_F(EngineDoubleKnobTest, HoldsTheAnswerToANamedRequest) {
  // The answer to GET /configs is held for 3600000 ms. With debug logging configured, the test
  // waits for the engine's "[API] GET /configs" line to know the held request has arrived.
  auto engine = EngineDouble::start(
      fmt::format("log-level: debug\nexternal-controller: 127.0.0.1:{}\n", api_port_),
      {{"ENGINE_DOUBLE_ANSWER_PAUSE", "GET /configs=3600000"}});
  ASSERT_TRUE(engine);
  ASSERT_TRUE(engine->wait_for_line(api_line()));
  std::jthread held([&] {
    const auto configs = api_request(api_port_, "GET", "/configs", "");
    // The request must end without a response, since SIGTERM below ends the engine while its
    // answer is still held; the jthread joins when the test body returns.
    EXPECT_FALSE(configs.has_value()) << configs->status;
  });
  ASSERT_TRUE(engine->wait_for_line("[API] GET /configs"));
  EXPECT_EQ(version_status(), 200);
  engine->signal(SIGTERM);
  ASSERT_TRUE(engine->wait_exit().has_value());
}

// A held answer comes once its file exists; other requests are answered
// meanwhile.
TEST_F(EngineDoubleKnobTest, AnswersAHeldRequestOnceItsFileExists) {
  TempDir dir;
  // The hold file must be absolute; RefusesBadDelayKnobs shows a relative one rejected.
  const std::filesystem::path release = dir / "release";
  auto engine = EngineDouble::start(
      fmt::format("log-level: debug\nexternal-controller: 127.0.0.1:{}\n", api_port_),
      {{"ENGINE_DOUBLE_ANSWER_HOLD", "GET /configs=" + release.string()}});
  ASSERT_TRUE(engine);
  ASSERT_TRUE(engine->wait_for_line(api_line()));
  // Atomic because it is written by the client thread and read here while that thread may still
  // run.
  std::atomic<bool> answered{false};
  std::jthread held([&] {
    const auto configs = api_request(api_port_, "GET", "/configs", "");
    ASSERT_TRUE(configs.has_value());
    EXPECT_EQ(configs->status, 200);
    answered = true;
  });
  ASSERT_TRUE(engine->wait_for_line("[API] GET /configs"));
  EXPECT_EQ(version_status(), 200);
  EXPECT_FALSE(answered);

  // Creating the file releases the held answer; the join then waits for that answer to arrive.
  write_text_file(release, "");
  held.join();
  EXPECT_TRUE(answered);
}

// Every origin handler counts itself in and waits, up to 5 s, until `most` reaches kWorkers.
// `most` thus records how many delay tests reached the origin at once. The 8000 ms delay timeout
// outlasts that wait, so no test gives up first.
TEST_F(EngineDoubleKnobTest, AnswersAsManyDelayTestsAtOnceAsItHasWorkers) {
  // More than the server library's default pool on any machine this runs on
  // with fewer than 20 processors.
  constexpr std::size_t kWorkers = 20;
  std::mutex mu;
  std::condition_variable all_in;
  std::size_t in_flight = 0;
  std::size_t most = 0;
  HttpServer origin;
  origin.handle("GET", "/generate_204", [&](const RecordedRequest&) {
    std::unique_lock lock(mu);
    most = std::max(most, ++in_flight);
    all_in.notify_all();
    // Held until every test is in, so the count shows how many run at once.
    all_in.wait_for(lock, std::chrono::seconds(5), [&] { return most >= kWorkers; });
    --in_flight;
    return Answer::text(204, "");
  });
  auto engine =
      start({{"ENGINE_DOUBLE_API_WORKERS", std::to_string(kWorkers)}}, two_proxies(origin));
  ASSERT_TRUE(engine);
  ASSERT_TRUE(engine->wait_for_line(api_line()));
  std::vector<std::jthread> clients;
  for (std::size_t i = 0; i < kWorkers; ++i) {
    clients.emplace_back([&] {
      (void)api_request(
          api_port_, "GET",
          fmt::format("/proxies/quick/delay?url={}&timeout=8000", origin.url("/generate_204")), "");
    });
  }
  // Clearing the vector joins every client thread, so `most` is read only after all handlers have
  // finished.
  clients.clear();
  EXPECT_EQ(most, kWorkers);
}

// Each malformed knob: a pause without "=ms", a negative pause, a request without a method or
// without a leading slash, a relative or missing hold file, or zero workers. Each must make the
// engine exit with code 2, apart from the code 1 that configuration errors give.
TEST_F(EngineDoubleKnobTest, RefusesBadDelayKnobs) {
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"ENGINE_DOUBLE_DELAY_PAUSE", "slow"},
           {"ENGINE_DOUBLE_DELAY_PAUSE", "slow=-1"},
           {"ENGINE_DOUBLE_ANSWER_PAUSE", "/configs=1"},
           {"ENGINE_DOUBLE_ANSWER_PAUSE", "GET configs=1"},
           {"ENGINE_DOUBLE_ANSWER_HOLD", "GET /configs=relative/file"},
           {"ENGINE_DOUBLE_ANSWER_HOLD", "GET /configs"},
           {"ENGINE_DOUBLE_API_WORKERS", "0"}}) {
    SCOPED_TRACE(name + "=" + value);
    auto engine = start({{name, value}});
    ASSERT_TRUE(engine);
    const auto status = engine->wait_exit();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code(), 2);
  }
}

}  // namespace
}  // namespace quelt::testing
