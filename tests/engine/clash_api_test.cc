#include "engine/clash_api.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "engine/api_port_hint.h"
#include "engine/clash_api_ready.h"
#include "engine/controller_secret.h"
#include "engine/engine_launch_record.h"
#include "engine_double/engine_double_harness.h"
#include "support/dead_port.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "support/secret_guarded_answer.h"
#include "support/temp_dir.h"

namespace quelt::engine {
namespace {

using testing::Answer;
using testing::HttpServer;
using testing::LogCapture;

// A probe's limit where a local server answers: only a hang reaches it.
constexpr int kAnswerBound = 10000;

// An empty body, so the status alone can steer the client.
Answer status(int code) { return Answer::text(code, ""); }
// A 200 whose body is the given text, used for JSON replies and for text that is not JSON.
Answer json(std::string body) { return Answer::text(200, std::move(body)); }

// "METHOD path" of every request the server saw, in order.
std::vector<std::string> request_lines(const HttpServer& server) {
  // Built from server.requests() so that a test compares the whole sequence, order and count
  // included, with a single expected vector.
  std::vector<std::string> lines;
  for (const auto& request : server.requests()) lines.push_back(request.method + " " + request.path);
  return lines;
}

TEST(ClashApiProbes, PortZeroSendsNothing) {
  // Port 0 gives false from the alive probe and nullopt, not false, from the proxy lookup.
  EXPECT_FALSE(clash_api_alive(0, 400));
  EXPECT_EQ(clash_list_proxies(0, {"PROXY"}, 400), std::nullopt);
}

TEST(ClashApiProbes, AliveIsA2xxVersionAnswerWithTheSecretAndA401WithoutIt) {
  struct Row {
    int status;  // the answer to a request with the secret
    bool alive;
  };
  // For 200 and 204 the client asks again without Authorization, and alive holds because
  // answer_with_secret refuses that bare request; a 401 or 503 ends the probe after the first
  // request.
  for (const Row row : {Row{200, true}, Row{204, true}, Row{401, false}, Row{503, false}}) {
    SCOPED_TRACE(row.status);
    HttpServer server;
    // The Bearer value the client sends is taken from this record for the server's port.
    record_controller_secret(server.port(), "s3cret");
    testing::answer_with_secret(server, "GET", "/version", "s3cret", status(row.status));
    EXPECT_EQ(clash_api_alive(server.port(), kAnswerBound), row.alive);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), row.alive ? 2u : 1u);
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer s3cret");
    if (row.alive) {
      EXPECT_EQ(requests[1].header("Authorization"), std::nullopt);
    }
  }
}

// Another program on the port, such as an engine run without a secret:
// whatever it answers with the secret, it takes requests without it too.
TEST(ClashApiProbes, AListenerThatAnswersWithoutTheSecretIsNotOurs) {
  HttpServer server;
  server.answer("GET", "/version", Answer::text(200, R"({"meta":true,"version":"v1.19.0"})"));
  record_controller_secret(server.port(), "s3cret");
  LogCapture logs;
  // The listener answers 200 both with and without the secret, so the probe sends both requests,
  // reports false and logs the refusal once.
  EXPECT_FALSE(clash_api_alive(server.port(), kAnswerBound));
  EXPECT_EQ(request_lines(server), (std::vector<std::string>{"GET /version", "GET /version"}));
  EXPECT_EQ(logs.find("[clash-api] /version 不带密钥也应答，不是本程序的引擎").size(), 1u);
}

TEST(ClashApiProbes, APortWhoseSecretIsUnknownIsNotAsked) {
  HttpServer server;
  server.answer("GET", "/version", status(200));
  // No secret is recorded for this port, so the probe sends nothing and reports false.
  EXPECT_FALSE(clash_api_alive(server.port(), kAnswerBound));
  EXPECT_TRUE(server.requests().empty());
}

TEST(ClashApiProbes, AliveLogsAnEngineThatDoesNotAnswer) {
  const testing::DeadPort nothing_listens;
  const std::uint16_t port = nothing_listens.port();
  record_controller_secret(port, "s3cret");
  LogCapture logs;
  // A 10 ms bound on a port with nothing listening: the failure is logged once at Debug level,
  // with the port as the first field and the error as the second.
  EXPECT_FALSE(clash_api_alive(port, 10));
  const auto failed = logs.find("[clash-api] /version 探活失败");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, log::Level::Debug);
  EXPECT_EQ(failed[0].fields[0].key, "port");
  EXPECT_EQ(failed[0].fields[0].text, std::to_string(port));
  EXPECT_EQ(failed[0].fields[1].key, "error");
}

TEST(ClashApiProbes, ListProxiesLooksTheNamesUp) {
  struct Row {
    std::string name;
    Answer answer;
    std::vector<std::string> names;
    std::optional<bool> result;
  };
  // The lookup is an exact key match, so a lowercased or shortened name misses.
  const std::string proxies = R"({"proxies":{"PROXY":{},"香港 01":{}}})";
  const std::vector<Row> rows = {
      {"second name is a key", json(proxies), {"nope", "香港 01"}, true},
      {"no name is a key", json(proxies), {"proxy", "香港"}, false},
      {"no proxies key", json(R"({"other":{}})"), {"PROXY"}, std::nullopt},
      {"proxies not an object", json(R"({"proxies":["PROXY"]})"), {"PROXY"}, std::nullopt},
      {"top level not an object", json(R"(["PROXY"])"), {"PROXY"}, std::nullopt},
      {"not JSON", json("PROXY"), {"PROXY"}, std::nullopt},
      {"error status", Answer::text(500, proxies), {"PROXY"}, std::nullopt},
  };
  // Any name that is a key gives true, none gives false; a non-2xx answer, a body that is not
  // JSON, or one without an object under proxies gives nullopt.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HttpServer server;
    server.answer("GET", "/proxies", row.answer);
    EXPECT_EQ(clash_list_proxies(server.port(), row.names, kAnswerBound), row.result);
  }
  HttpServer server;
  // An empty name list gives nullopt without any request.
  EXPECT_EQ(clash_list_proxies(server.port(), {}, kAnswerBound), std::nullopt);
  EXPECT_TRUE(server.requests().empty());
}

TEST(ClashApiDelay, EncodesEveryByteButLettersAndDigits) {
  HttpServer server;
  // Every byte but letters and digits is percent-encoded, the unreserved marks - _ . ~ included:
  // "a b-_.~/?=&" becomes a%20b%2D%5F%2E%7E%2F%3F%3D%26, and the last character becomes its three
  // UTF-8 bytes, each encoded.
  const std::string path = "/proxies/a%20b%2D%5F%2E%7E%2F%3F%3D%26%E9%A6%99/delay";
  server.answer("GET", path, json(R"({"delay":42})"));
  EXPECT_EQ(clash_delay(server.port(), "a b-_.~/?=&香", "http://x.test/a?b=c", 5000), 42u);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, path);
  // The test URL is encoded by the same rule as a query value, then the limit follows as timeout.
  EXPECT_EQ(requests[0].query, "url=http%3A%2F%2Fx%2Etest%2Fa%3Fb%3Dc&timeout=5000");
}

TEST(ClashApiDelay, ReadsOnlyANonNegativeIntegerDelay) {
  struct Row {
    std::string name;
    Answer answer;
    std::optional<std::uint32_t> delay;
  };
  // Zero is a valid delay; a negative, fractional or quoted number, a missing delay key, a body
  // that is not JSON or a 504 all give nullopt.
  const std::vector<Row> rows = {
      {"zero", json(R"({"delay":0})"), 0u},
      {"a delay", json(R"({"delay":123})"), 123u},
      {"no delay key", json(R"({"meanDelay":5})"), std::nullopt},
      {"negative", json(R"({"delay":-1})"), std::nullopt},
      {"fractional", json(R"({"delay":1.5})"), std::nullopt},
      {"text", json(R"({"delay":"5"})"), std::nullopt},
      {"not JSON", json("fast"), std::nullopt},
      {"timeout status", Answer::text(504, R"({"message":"Timeout"})"), std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HttpServer server;
    server.answer("GET", "/proxies/n/delay", row.answer);
    EXPECT_EQ(clash_delay(server.port(), "n", "http://x.test/", 5000), row.delay);
  }
}

TEST(ClashApiDelay, CapsTheEngineLimitAndWarnsOncePerProcess) {
  HttpServer server;
  server.answer("GET", "/proxies/n/delay", json(R"({"delay":7})"));
  LogCapture logs;
  EXPECT_EQ(clash_delay(server.port(), "n", "u", 45000), 7u);
  EXPECT_EQ(clash_delay(server.port(), "n", "u", 45000), 7u);
  // Two calls over the limit and one at it; all three send the capped value.
  EXPECT_EQ(clash_delay(server.port(), "n", "u", 30000), 7u);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& request : requests) EXPECT_EQ(request.query, "url=u&timeout=30000");
  // The HTTP timeout is the engine limit plus 1000 ms: 30000 becomes 31000.
  EXPECT_TRUE(logs.contains("(node=n, kernel_timeout=30000ms, http_timeout=31000ms)"));
  // The warning about the capped limit is kept per process, with requested_ms and capped_ms as its
  // fields.
  const auto warned = logs.find("[clash-api] 测速超时超出内核可解析范围，已钉到上限");
  // Once per process: a repeated run of this test (--gtest_repeat) sees none.
  static bool first_run = true;
  // std::exchange yields true only on this test's first run in the process, so only that run
  // expects the warning.
  ASSERT_EQ(warned.size(), std::exchange(first_run, false) ? 1u : 0u);
  if (warned.empty()) return;
  ASSERT_EQ(warned[0].fields.size(), 2u);
  EXPECT_EQ(warned[0].fields[0].key, "requested_ms");
  EXPECT_EQ(warned[0].fields[0].text, "45000");
  EXPECT_EQ(warned[0].fields[1].key, "capped_ms");
  EXPECT_EQ(warned[0].fields[1].text, "30000");
}

TEST(ClashApiDelay, RedactsTheTestUrlInLogs) {
  HttpServer server;
  server.answer("GET", "/proxies/n/delay", json(R"({"delay":7})"));
  LogCapture logs;
  // The token sits in the test URL's query; no log line may contain it.
  EXPECT_EQ(clash_delay(server.port(), "n", "http://x.test/?token=abc123", 5000), 7u);
  EXPECT_FALSE(logs.contains("abc123"));
}

TEST(ClashSetMode, RetriesOncePassingTroubleAndReadsTheModeBack) {
  struct Row {
    std::string name;
    std::vector<Answer> patches;
    Answer configs;
    std::optional<std::string> error;  // the CommError text, none for success
    std::vector<std::string> requests;
  };
  // The expected request sequences: a PATCH repeated after a 503, or a single PATCH, each followed
  // by a GET that reads the mode back.
  const std::vector<std::string> retried = {"PATCH /configs", "PATCH /configs", "GET /configs"};
  const std::vector<std::string> once = {"PATCH /configs", "GET /configs"};
  // Only a 503 earns a second PATCH. The read-back compares without regard to case, and a
  // different readable mode is an error naming both; a failed read-back or a mode that is not a
  // string still counts as success.
  const std::vector<Row> rows = {
      {"503 then 200", {status(503), status(200)}, json(R"({"mode":"global"})"), {}, retried},
      {"503 twice",
       {status(503), status(503)},
       json("{}"),
       "mihomo API 返回 503",
       {"PATCH /configs", "PATCH /configs"}},
      {"500 is not retried", {status(500)}, json("{}"), "mihomo API 返回 500", {"PATCH /configs"}},
      {"read back in other case", {status(204)}, json(R"({"mode":"GLOBAL"})"), {}, once},
      {"read back another mode",
       {status(204)},
       json(R"({"mode":"rule"})"),
       "mihomo 接受了请求但模式仍为 rule（请求 global）",
       once},
      {"read back fails", {status(204)}, status(500), {}, once},
      {"read back without a mode", {status(204)}, json(R"({"mode":1})"), {}, once},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HttpServer server;
    server.script("PATCH", "/configs", row.patches);
    server.answer("GET", "/configs", row.configs);
    const auto result = clash_set_mode(server.port(), "global", EngineType::Mihomo);
    if (row.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), EngineError::comm_error(*row.error));
    } else {
      EXPECT_TRUE(result.has_value()) << to_string(result.error());
    }
    EXPECT_EQ(request_lines(server), row.requests);
    // The first PATCH carries the requested mode as a JSON body in every row.
    EXPECT_EQ(server.requests()[0].body, R"({"mode":"global"})");
  }
}

TEST(ClashSetMode, LogsTheRequestAndTheSwitch) {
  HttpServer server;
  server.answer("PATCH", "/configs", status(204));
  server.answer("GET", "/configs", json(R"({"mode":"direct"})"));
  LogCapture logs;
  ASSERT_TRUE(clash_set_mode(server.port(), "direct", EngineType::Mihomo).has_value());
  EXPECT_TRUE(logs.contains(fmt::format(
      "[clash-api] set_mode: PATCH http://127.0.0.1:{}/configs body={{\"mode\":\"direct\"}} 引擎=mihomo",
      server.port())));
  // The switch line ends with the elapsed time, so only its prefix is matched.
  EXPECT_TRUE(logs.contains("[clash-api] 模式已切换为 direct (引擎=mihomo, status=204, 耗时="));
}

TEST(ClashChanges, AnEngineThatDoesNotAnswerIsNotRunning) {
  const testing::DeadPort nothing_listens;
  const std::uint16_t port = nothing_listens.port();
  LogCapture logs;
  // A connection failure or time-out maps to not_running, not to a communication error, for both
  // changes.
  EXPECT_EQ(clash_set_mode(port, "rule", EngineType::Mihomo),
            std::unexpected(EngineError::not_running()));
  EXPECT_EQ(clash_select_node(port, "PROXY", "n", EngineType::Mihomo),
            std::unexpected(EngineError::not_running()));
  EXPECT_TRUE(logs.contains(fmt::format(
      "[clash-api] set_mode 连接/超时失败 url=http://127.0.0.1:{}/configs, mode=rule, 耗时=", port)));
  EXPECT_TRUE(logs.contains(fmt::format("[clash-api] select_node 连接/超时失败 "
                                        "url=http://127.0.0.1:{}/proxies/PROXY, node=n, 耗时=",
                                        port)));
}

TEST(ClashChanges, AGarbledAnswerIsACommunicationError) {
  HttpServer server;
  Answer garbled;
  // Bytes that are not an HTTP response at all, to reach the client's HTTP failure path rather
  // than a status.
  garbled.raw = "NOT HTTP AT ALL\r\n\r\n";
  server.answer("PATCH", "/configs", garbled);
  server.answer("PUT", "/proxies/PROXY", garbled);
  LogCapture logs;
  for (const auto& result : {clash_set_mode(server.port(), "rule", EngineType::Mihomo),
                             clash_select_node(server.port(), "PROXY", "n", EngineType::Mihomo)}) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, EngineError::Kind::CommError);
    // The error text begins with a fixed prefix followed by the underlying failure.
    EXPECT_TRUE(result.error().text.starts_with("mihomo API 请求失败: ")) << result.error().text;
  }
  EXPECT_TRUE(logs.contains(fmt::format(
      "[clash-api] set_mode HTTP 失败 url=http://127.0.0.1:{}/configs, mode=rule, 耗时=",
      server.port())));
  EXPECT_TRUE(logs.contains("[clash-api] select_node HTTP 失败 url="));
}

TEST(ClashSelectNode, ClosesConnectionsOnlyAfterASuccessfulSwitch) {
  HttpServer server;
  server.answer("PUT", "/proxies/PROXY", status(204));
  server.answer("PUT", "/proxies/PROXY-UDP", Answer::text(404, R"({"message":"Resource not found"})"));
  server.answer("DELETE", "/connections", status(204));

  // The node goes in the PUT body as name; only after its 2xx is DELETE /connections sent.
  ASSERT_TRUE(clash_select_node(server.port(), "PROXY", "香港 01", EngineType::Mihomo).has_value());
  EXPECT_EQ(request_lines(server),
            (std::vector<std::string>{"PUT /proxies/PROXY", "DELETE /connections"}));
  EXPECT_EQ(server.requests()[0].body, R"({"name":"香港 01"})");

  EXPECT_EQ(clash_select_node(server.port(), "PROXY-UDP", "香港 01", EngineType::Mihomo),
            std::unexpected(EngineError::comm_error("mihomo API 返回 404")));
  // Two requests from the first call plus the refused PUT: no DELETE follows a 404.
  EXPECT_EQ(request_lines(server).size(), 3u);
}

TEST(ClashSelectNode, KeepsAnyGroupNameInOnePathSegment) {
  HttpServer server;
  // The space and the slash are encoded, so the group name stays one path segment.
  server.answer("PUT", "/proxies/My%20Group%2F1", status(204));
  server.answer("DELETE", "/connections", status(500));
  LogCapture logs;
  // A 500 to DELETE /connections is only logged; the switch still succeeds.
  ASSERT_TRUE(clash_select_node(server.port(), "My Group/1", "n", EngineType::Mihomo).has_value());
  EXPECT_EQ(server.requests()[0].path, "/proxies/My%20Group%2F1");
  EXPECT_TRUE(logs.contains("[clash-api] DELETE /connections 非 2xx: status=500"));
}

TEST(ClashApiBlocking, GetModeWithPortZeroAsksTheHintedPortOnly) {
  HttpServer server;
  server.answer("GET", "/configs", json(R"({"mode":"rule"})"));
  runtime::Runtime rt;
  EXPECT_EQ(api_port_hint(), 0);  // nothing judged or started in this process
  // With port 0 and no hint, no request is sent and the result is nullopt.
  EXPECT_EQ(get_mode_blocking(rt, 0), std::nullopt);
  set_api_port_hint(server.port());
  EXPECT_EQ(get_mode_blocking(rt, 0), "rule");
  // The hint is process-wide, so it is set back to 0 here.
  set_api_port_hint(0);
  // Only the call made while the hint named this server reached it.
  EXPECT_EQ(server.requests().size(), 1u);
  // An explicit port bypasses the hint.
  close_all_connections_blocking(rt, server.port());
  EXPECT_EQ(request_lines(server).back(), "DELETE /connections");
}

// The same operations against the stand-in engine, which insists on the
// secret of its configuration.
class ClashApiWithEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    // The origin that delay tests route through the configured proxy.
    origin_.answer("GET", "/generate_204", status(204));
    api_port_ = testing::free_port();
    // Writes the secret file into data_ and records the secret for api_port_ in this process.
    const auto issued = issue_controller_secret(data_.path(), api_port_);
    ASSERT_TRUE(issued.has_value());
    secret_ = issued->secret;
    engine_ = testing::EngineDouble::start(engine_config(secret_));
    ASSERT_TRUE(engine_);
    runtime::Runtime rt;
    // Up to 15 s, polled every 50 ms, with the double's PID so its listener is taken for the
    // engine's.
    ASSERT_EQ(
        wait_clash_api_ready(rt, 15000, 50, {.port = api_port_, .engine_pid = engine_->pid()}),
        ApiReadiness::Ready);
  }

  std::string engine_config(const std::string& secret) const {
    // One proxy aimed at origin_ and a select group PROXY holding it and DIRECT, with every
    // connection matched to PROXY; no PROXY-UDP group is configured, so switching it gets a 404.
    return fmt::format(R"(mixed-port: {}
external-controller: 127.0.0.1:{}
secret: {}
mode: rule
proxies:
  - {{name: "香港 01", type: ss, server: 127.0.0.1, port: {}, cipher: aes-128-gcm, password: pw}}
proxy-groups:
  - {{name: PROXY, type: select, proxies: ["香港 01", DIRECT]}}
rules:
  - MATCH,PROXY
)",
                       mixed_port_, api_port_, secret, origin_.port());
  }

  // The engine restarted as another process of this account restarts it:
  // `secret` stored beside its data, then the engine started with it and
  // recorded. This process still holds the secret of the earlier life.
  void restart_elsewhere(const std::string& secret) {
    // Drops the earlier engine before a new one takes the same ports.
    engine_.reset();
    // Replaces the stored secret while the in-process record keeps the earlier one.
    testing::write_text_file(data_ / kControllerSecretFileName,
                             fmt::format(R"({{"api_port":{},"secret":"{}"}})", api_port_, secret));
    engine_ = testing::EngineDouble::start(engine_config(secret), {}, data_.path());
    ASSERT_TRUE(engine_);
    // The API must listen before the launch is observed and recorded.
    ASSERT_TRUE(
        engine_->wait_for_line(fmt::format("RESTful API listening at: 127.0.0.1:{}", api_port_)));
    // The launch is observed from the new PID and both ports, then written as a launch record in
    // data_.
    const auto launch = observe_engine_launch(engine_->pid(), mixed_port_, api_port_);
    ASSERT_TRUE(launch.has_value());
    ASSERT_TRUE(write_engine_launch_record(data_.path(), *launch));
  }

  HttpServer origin_;
  testing::TempDir data_;
  std::uint16_t api_port_ = 0;
  const std::uint16_t mixed_port_ = testing::free_port();
  std::string secret_;
  std::unique_ptr<testing::EngineDouble> engine_;
};

TEST_F(ClashApiWithEngine, RequestsWithoutTheSecretAreRefused) {
  // Sent outside the client: a bare request and one with a wrong secret both get 401.
  const auto bare = testing::api_request(api_port_, "GET", "/version", "");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->status, 401);
  const auto wrong = testing::api_request(api_port_, "GET", "/version", std::string(64, '0'));
  ASSERT_TRUE(wrong.has_value());
  EXPECT_EQ(wrong->status, 401);

  // A process that lost the record cannot drive the engine until it reads
  // the secret file back.
  record_controller_secret(api_port_, std::string(64, '0'));
  // With the wrong secret recorded, both calls fail with 401 until load_controller_secret puts the
  // file's secret back.
  EXPECT_FALSE(clash_api_alive(api_port_, 1000));
  EXPECT_EQ(clash_set_mode(api_port_, "global", EngineType::Mihomo),
            std::unexpected(EngineError::comm_error("mihomo API 返回 401")));
  const auto loaded = load_controller_secret(data_.path());
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  EXPECT_TRUE(clash_api_alive(api_port_, 1000));
}

TEST_F(ClashApiWithEngine, SetModeIsReadBack) {
  ASSERT_TRUE(clash_set_mode(api_port_, "global", EngineType::Mihomo).has_value());
  // The mode is read back both through the client and through the blocking helper with an explicit
  // port.
  EXPECT_EQ(clash_get_mode(api_port_), "global");
  runtime::Runtime rt;
  EXPECT_EQ(get_mode_blocking(rt, api_port_), "global");
}

TEST_F(ClashApiWithEngine, SelectNodeSwitchesThenClosesConnections) {
  LogCapture logs;
  ASSERT_TRUE(clash_select_node(api_port_, "PROXY", "DIRECT", EngineType::Mihomo).has_value());
  const auto lines = logs.lines();
  // Index of the first log line containing part, or lines.size() when none does, which the
  // ASSERT_LT lines rule out.
  const auto at = [&](std::string_view part) {
    return std::ranges::find_if(lines, [&](const std::string& l) {
             return l.find(part) != std::string::npos;
           }) - lines.begin();
  };
  const auto switched = at("[clash-api] 节点已切换为 DIRECT (引擎=mihomo, status=204");
  const auto closed = at("[clash-api] 已清空活跃连接: DELETE");
  ASSERT_LT(switched, static_cast<long>(lines.size()));
  ASSERT_LT(closed, static_cast<long>(lines.size()));
  // The switch is logged before the connections are closed.
  EXPECT_LT(switched, closed);

  const auto group = testing::api_request(api_port_, "GET", "/proxies/PROXY", secret_);
  ASSERT_TRUE(group.has_value());
  EXPECT_NE(group->body.find(R"("now":"DIRECT")"), std::string::npos) << group->body;

  // A configuration without the relay group refuses to switch it.
  EXPECT_EQ(clash_select_node(api_port_, "PROXY-UDP", "DIRECT", EngineType::Mihomo),
            std::unexpected(EngineError::comm_error("mihomo API 返回 404")));
}

TEST_F(ClashApiWithEngine, ARestartedEngineIsDrivenWithTheSecretItsStarterStored) {
  const std::string earlier = secret_;
  const std::string restarted(64, 'b');
  restart_elsewhere(restarted);

  // The record still holds the earlier secret, yet the delay test succeeds and the record ends up
  // holding the restarted one from the file.
  EXPECT_TRUE(clash_delay(api_port_, "香港 01", origin_.url("/generate_204"), 5000).has_value());
  EXPECT_EQ(controller_secret_for(api_port_), restarted);
  // The stale secret is recorded again, this time with data_; set_mode still succeeds and the port
  // is not left marked refused.
  record_controller_secret(api_port_, earlier, data_.path());
  EXPECT_TRUE(clash_set_mode(api_port_, "global", EngineType::Mihomo).has_value());
  EXPECT_FALSE(controller_secret_refused(api_port_));
}

// The secret stored beside the engine is not the one it runs with (another
// process's start in between): the engine is taken for restarted by someone
// this process cannot follow, not for one whose nodes time out.
TEST_F(ClashApiWithEngine, AStoredSecretRefusedAsWellMarksThePortRefused) {
  // The engine now runs with secret 'b', then the file is overwritten with 'c', so neither the
  // record nor the file matches.
  restart_elsewhere(std::string(64, 'b'));
  testing::write_text_file(
      data_ / kControllerSecretFileName,
      fmt::format(R"({{"api_port":{},"secret":"{}"}})", api_port_, std::string(64, 'c')));

  // Both secrets refused: the delay gives nullopt, not a time-out value, and the port is marked
  // refused.
  EXPECT_EQ(clash_delay(api_port_, "香港 01", origin_.url("/generate_204"), 5000), std::nullopt);
  EXPECT_TRUE(controller_secret_refused(api_port_));
  EXPECT_EQ(clash_set_mode(api_port_, "global", EngineType::Mihomo),
            std::unexpected(EngineError::comm_error("mihomo API 返回 401")));

  // The secret file right again: the next request takes it.
  testing::write_text_file(
      data_ / kControllerSecretFileName,
      fmt::format(R"({{"api_port":{},"secret":"{}"}})", api_port_, std::string(64, 'b')));
  // The mode is still rule, as the failed set_mode changed nothing; the corrected file is taken
  // and the refused mark cleared.
  EXPECT_EQ(clash_get_mode(api_port_), "rule");
  EXPECT_FALSE(controller_secret_refused(api_port_));
}

TEST_F(ClashApiWithEngine, ProbesAndDelayTestGoThrough) {
  EXPECT_TRUE(clash_api_alive(api_port_, kAnswerBound));
  // True as soon as any listed name is a proxy of the engine.
  EXPECT_EQ(clash_list_proxies(api_port_, {"nope", "香港 01"}, kAnswerBound), true);
  EXPECT_EQ(clash_list_proxies(api_port_, {"nope"}, kAnswerBound), false);
  const auto delay = clash_delay(api_port_, "香港 01", origin_.url("/generate_204"), 5000);
  EXPECT_TRUE(delay.has_value());
}

}  // namespace
}  // namespace quelt::engine
