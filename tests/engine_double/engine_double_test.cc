// The stand-in engine end to end: started as `mihomo` from PATH with a
// generated-style configuration, driven over its control API and used as a
// proxy by a real client.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <set>
#include <string>
#include <thread>

#include "engine_double/engine_double_harness.h"
#include "platform/http.h"
#include "platform/json.h"
#include "platform/url.h"
#include "support/dead_port.h"
#include "support/http_server.h"

namespace quelt::testing {
namespace {

// Sent as the bearer token by api(); RefusesRequestsWithoutTheSecret spells the same value out in
// its header table, so changing it means changing that table too.
constexpr std::string_view kSecret = "s3cret";
// Body the origin serves at /page; every proxied fetch compares the response body against it.
constexpr std::string_view kPage = "hello through the engine";

// A socket listening on 127.0.0.1 that never accepts: connects to it still
// complete (the kernel's backlog), which is all a node needs here.
class Listener {
 public:
  // Binding to port 0 on loopback lets the kernel pick an unused port, which getsockname then
  // reads back. Since nothing ever calls accept, connections to this port complete only through
  // the kernel's backlog of 16.
  Listener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    // The port comes back in network byte order and is converted here; config() writes it as the
    // server of the "香港 01" node.
    port_ = ntohs(addr.sin_port);
  }
  // Closing the descriptor gives the port back, so the object must outlive any engine configured
  // with port().
  ~Listener() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

// Every request gets kWaitLimit as its timeout. An empty proxy leaves the request's proxy unset,
// so the client connects directly. `tunnel` asks for a CONNECT tunnel through an HTTP proxy
// instead of plain proxying.
http::HttpRequest get(std::string url, std::string proxy = {}, bool tunnel = false) {
  http::HttpRequest request;
  request.url = std::move(url);
  request.timeout = kWaitLimit;
  if (!proxy.empty()) request.proxy = std::move(proxy);
  request.proxy_tunnel = tunnel;
  return request;
}

// Gives an answer with a status and no body. With `stall` set, the origin does not reply in time,
// which the delay test with a 300 ms timeout relies on to get "Timeout".
Answer status_only(int status, bool stall = false) {
  Answer answer;
  answer.status = status;
  answer.stall = stall;
  return answer;
}

// A body that does not parse records a failure showing the raw body and yields a default Value, so
// the caller's own checks on its fields fail instead of the test crashing.
json::Value body_json(const http::HttpResponse& response) {
  auto value = json::parse(response.body);
  EXPECT_TRUE(value.has_value()) << response.body;
  return value ? *value : json::Value();
}

// Each test gets a fresh origin, a listener that never accepts to act as the shadowsocks node, a
// dead port for the vmess node and an engine started on two newly chosen ports.
class EngineDoubleTest : public ::testing::Test {
 protected:
  // Routes are registered before the engine starts, and both "listening" lines are awaited, so
  // every test can use the API and the mixed port as soon as SetUp returns.
  void SetUp() override {
    origin_.answer("GET", "/page", Answer::text(200, std::string(kPage)));
    origin_.answer("GET", "/generate_204", status_only(204));
    origin_.answer("GET", "/stall", status_only(200, /*stall=*/true));
    // Both ports must be chosen before config() runs, since it writes them into the configuration.
    mixed_port_ = free_port();
    api_port_ = free_port();
    // ASSERT inside SetUp stops the test body from running against an engine that never started.
    engine_ = EngineDouble::start(config());
    ASSERT_TRUE(engine_);
    ASSERT_TRUE(engine_->wait_for_line(
        fmt::format("msg=\"RESTful API listening at: 127.0.0.1:{}\"", api_port_)));
    ASSERT_TRUE(engine_->wait_for_line(
        fmt::format("msg=\"Mixed(http+socks) proxy listening at: 127.0.0.1:{}\"", mixed_port_)));
  }

  // `extra_proxy` is inserted right after the two `proxies` entries and before `proxy-groups`. It
  // must therefore be complete list items indented by two spaces and ending in a newline, as in
  // ReloadsTheConfigurationFromAPayload. Doubled braces are literal braces for fmt. PROXY lists
  // "香港 01" first, and the tests read that back as its initial "now"; the tun block is what
  // /configs reports back.
  std::string config(std::string_view extra_proxy = "") const {
    return fmt::format(R"(mixed-port: {}
external-controller: 127.0.0.1:{}
secret: {}
mode: rule
log-level: info
proxies:
  - name: "香港 01"
    type: ss
    server: 127.0.0.1
    port: {}
    cipher: aes-128-gcm
    password: pw
  - {{name: dead node, type: vmess, server: 127.0.0.1, port: {}, uuid: 0f2c1f4e-0000-0000-0000-000000000000}}
{}proxy-groups:
  - name: PROXY
    type: select
    proxies: ["香港 01", dead node, DIRECT]
tun:
  enable: false
  device: quelt_tun
rules:
  - MATCH,PROXY
)",
                       mixed_port_, api_port_, kSecret, node_.port(), dead_port_.port(),
                       extra_proxy);
  }

  // A transport failure records the error message and returns an empty response, so status checks
  // fail instead of dereferencing nothing.
  http::HttpResponse api(std::string method, std::string_view path, std::string body = {}) {
    auto response = api_request(api_port_, std::move(method), path, kSecret, std::move(body));
    EXPECT_TRUE(response.has_value()) << (response ? "" : response.error().message);
    return response ? *response : http::HttpResponse{};
  }

  HttpServer origin_;
  // Declared before engine_, so it is destroyed after the engine, and the node's port stays held
  // while the engine runs.
  Listener node_;
  DeadPort dead_port_;
  std::uint16_t mixed_port_ = 0;
  std::uint16_t api_port_ = 0;
  // Declared last, so it is torn down first, before the origin and the ports it points at.
  std::unique_ptr<EngineDouble> engine_;
};

// One row for each way a client can use the mixed port. socks5h makes the proxy resolve the host,
// so that row names "localhost" instead of an address.
TEST_F(EngineDoubleTest, FetchesPagesThroughTheMixedPort) {
  struct Row {
    std::string name;
    std::string proxy;
    bool tunnel;
    std::string url;
  };
  const std::string mixed = fmt::format("127.0.0.1:{}", mixed_port_);
  const std::vector<Row> rows = {
      {"plain HTTP proxying", "http://" + mixed, false, origin_.url("/page")},
      {"HTTP CONNECT", "http://" + mixed, true, origin_.url("/page")},
      {"SOCKS5 with an IPv4 address", "socks5://" + mixed, false, origin_.url("/page")},
      {"SOCKS5 with a domain name", "socks5h://" + mixed, false,
       fmt::format("http://localhost:{}/page", origin_.port())},
  };
  http::HttpClient client;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // One client serves all rows, so kept-alive connections may be reused between rows.
    auto response = client.send(get(row.url, row.proxy, row.tunnel));
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, kPage);
  }
  // Each row must reach the origin exactly once; a retry or a fetch answered without the origin
  // would change the count.
  EXPECT_EQ(origin_.requests().size(), rows.size());
  // The engine's log must show the origin's port routed by the MATCH rule through DIRECT.
  EXPECT_TRUE(engine_->wait_for_line(
      fmt::format("--> 127.0.0.1:{} match Match using DIRECT\"", origin_.port())));
}

TEST_F(EngineDoubleTest, FetchesThroughSocks5WithAnIpv6Address) {
  httplib::Server server;
  server.Get("/page", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(kPage), "text/plain");
  });
  // A non-positive result means nothing could bind on ::1, so the test is skipped rather than
  // failed.
  const int port = server.bind_to_any_port("::1");
  if (port <= 0) GTEST_SKIP() << "no IPv6 loopback here";
  std::thread serving([&] { server.listen_after_bind(); });
  // The client goes before the server stops, so no kept-alive connection
  // holds the server up.
  auto response = http::HttpClient().send(get(fmt::format("http://[::1]:{}/page", port),
                                              fmt::format("socks5://127.0.0.1:{}", mixed_port_)));
  while (!server.is_running()) std::this_thread::yield();
  // listen_after_bind blocks until stop, so the join can only come after it.
  server.stop();
  serving.join();
  // The result is checked only after the join; an ASSERT returning while `serving` is still
  // joinable would destroy a joinable std::thread and terminate the program.
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->body, kPage);
}

// The listing must hold exactly the three built-ins plus the configured group and two proxies.
// GLOBAL lists the built-ins first, then proxies in config order, then groups.
TEST_F(EngineDoubleTest, ListsProxiesGroupsAndBuiltIns) {
  const auto response = api("GET", "/proxies");
  ASSERT_EQ(response.status, 200);
  const json::Value proxies = body_json(response)["proxies"];
  std::set<std::string> names;
  for (const auto& [name, info] : proxies.items()) names.insert(name);
  EXPECT_EQ(names,
            (std::set<std::string>{"DIRECT", "REJECT", "GLOBAL", "PROXY", "香港 01", "dead node"}));
  EXPECT_EQ(proxies["香港 01"]["type"], "Shadowsocks");
  EXPECT_EQ(proxies["dead node"]["type"], "Vmess");
  EXPECT_EQ(proxies["DIRECT"]["type"], "Direct");
  EXPECT_EQ(proxies["PROXY"]["type"], "Selector");
  EXPECT_EQ(proxies["PROXY"]["now"], "香港 01");
  EXPECT_EQ(proxies["PROXY"]["all"], json::Value({"香港 01", "dead node", "DIRECT"}));
  EXPECT_EQ(proxies["GLOBAL"]["all"],
            json::Value({"DIRECT", "REJECT", "香港 01", "dead node", "PROXY"}));

  // A name with a space and non-ASCII characters must be percent-encoded to form the path.
  const auto one = api("GET", "/proxies/" + url::url_encode_component("香港 01"));
  ASSERT_EQ(one.status, 200);
  EXPECT_EQ(body_json(one)["name"], "香港 01");
  const auto missing = api("GET", "/proxies/nowhere");
  EXPECT_EQ(missing.status, 404);
  // Error bodies are JSON followed by a newline, and they are compared byte for byte.
  EXPECT_EQ(missing.body, "{\"message\":\"Resource not found\"}\n");
}

TEST_F(EngineDoubleTest, SwitchesModeAndReadsItBack) {
  // The mode is accepted as "Global" but read back as "global" below.
  EXPECT_EQ(api("PATCH", "/configs", R"({"mode":"Global"})").status, 204);
  const auto configs = api("GET", "/configs");
  ASSERT_EQ(configs.status, 200);
  const json::Value body = body_json(configs);
  EXPECT_EQ(body["mode"], "global");
  // The JSON number is compared against the uint16 port chosen in SetUp.
  EXPECT_EQ(body["mixed-port"], mixed_port_);
  EXPECT_EQ(body["tun"], json::Value({{"enable", false}, {"device", "quelt_tun"}}));

  const auto refused = api("PATCH", "/configs", R"({"mode":"sideways"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "{\"message\":\"Body invalid\"}\n");
  // A refused mode leaves the earlier switch to global in place.
  EXPECT_EQ(body_json(api("GET", "/configs"))["mode"], "global");
}

// After "dead node" is selected, every refused PUT below must leave "now" unchanged, as checked at
// the end. Rows cover an unknown group, an unknown member, a target that is not a selector and a
// body that is not JSON.
TEST_F(EngineDoubleTest, SelectsAGroupMemberAndReadsNowBack) {
  EXPECT_EQ(api("PUT", "/proxies/PROXY", R"({"name":"dead node"})").status, 204);
  EXPECT_EQ(body_json(api("GET", "/proxies/PROXY"))["now"], "dead node");

  struct Row {
    std::string path;
    std::string body;
    int status;
    std::string answer;
  };
  const std::vector<Row> rows = {
      {"/proxies/NOPE", R"({"name":"DIRECT"})", 404, R"({"message":"Resource not found"})"},
      {"/proxies/PROXY", R"({"name":"nobody"})", 400,
       R"({"message":"Selector update error: proxy not exist"})"},
      {"/proxies/" + url::url_encode_component("香港 01"), R"({"name":"DIRECT"})", 400,
       R"({"message":"Must be a Selector"})"},
      {"/proxies/PROXY", "not json", 400, R"({"message":"Body invalid"})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path + " " + row.body);
    const auto response = api("PUT", row.path, row.body);
    EXPECT_EQ(response.status, row.status);
    // Each table answer lacks the trailing newline the engine adds, so one is appended here.
    EXPECT_EQ(response.body, row.answer + "\n");
  }
  EXPECT_EQ(body_json(api("GET", "/proxies/PROXY"))["now"], "dead node");
}

// Successful rows carry an empty message, and their delay must be an unsigned number of at least
// 1. A proxy that cannot reach the URL gives 503. A stalled origin within 300 ms, or a zero
// timeout, gives 504. A non-numeric timeout gives 400.
TEST_F(EngineDoubleTest, MeasuresDelays) {
  struct Row {
    std::string name;
    std::string url;
    std::string timeout;
    int status;
    std::string message;  // empty: a delay is expected
  };
  const std::vector<Row> rows = {
      {"香港 01", origin_.url("/generate_204"), "5000", 200, ""},
      {"PROXY", origin_.url("/generate_204"), "5000", 200, ""},  // its current member
      {"DIRECT", origin_.url("/generate_204"), "5000", 200, ""},
      {"dead node", origin_.url("/generate_204"), "5000", 503,
       "An error occurred in the delay test"},
      {"REJECT", origin_.url("/generate_204"), "5000", 503, "An error occurred in the delay test"},
      {"香港 01", origin_.url("/stall"), "300", 504, "Timeout"},
      {"香港 01", origin_.url("/generate_204"), "0", 504, "Timeout"},
      {"香港 01", origin_.url("/generate_204"), "soon", 400, "Body invalid"},
      {"nowhere", origin_.url("/generate_204"), "5000", 404, "Resource not found"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name + " " + row.url + " " + row.timeout);
    // Both the name and the test URL go through url_encode_component, so the name's space and the
    // URL's own characters survive as path and query values.
    const auto response = api("GET", fmt::format("/proxies/{}/delay?url={}&timeout={}",
                                                 url::url_encode_component(row.name),
                                                 url::url_encode_component(row.url), row.timeout));
    EXPECT_EQ(response.status, row.status);
    if (row.message.empty()) {
      const json::Value body = body_json(response);
      EXPECT_TRUE(body["delay"].is_number_unsigned() && body["delay"].get<int>() >= 1)
          << response.body;
    } else {
      EXPECT_EQ(response.body, fmt::format("{{\"message\":\"{}\"}}\n", row.message));
    }
  }
}

// Only the exact "Bearer " scheme, with a capital B and one space, followed by kSecret passes.
// Requests are built by hand instead of through api(), so the header can be left out or altered.
TEST_F(EngineDoubleTest, RefusesRequestsWithoutTheSecret) {
  struct Row {
    std::string authorization;  // empty: no header
    int status;
  };
  const std::vector<Row> rows = {
      {"", 401},
      {"Bearer wrong", 401},
      {"bearer s3cret", 401},
      {"Bearers3cret", 401},
      {"Bearer s3cret", 200},
  };
  http::HttpClient client;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.authorization);
    http::HttpRequest request = get(fmt::format("http://127.0.0.1:{}/version", api_port_));
    // An empty authorization in a row means the header is not sent at all.
    if (!row.authorization.empty()) request.headers.push_back({"Authorization", row.authorization});
    const auto response = client.send(request);
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->status, row.status);
    if (row.status == 401) {
      EXPECT_EQ(response->body, "{\"message\":\"Unauthorized\"}\n");
    }
  }
}

// The payload is the whole fixture configuration plus one trojan proxy, added through config()'s
// insertion point and sent as {"payload": ...} with force=true.
TEST_F(EngineDoubleTest, ReloadsTheConfigurationFromAPayload) {
  const std::string payload =
      config("  - {name: extra, type: trojan, server: 127.0.0.1, port: 1}\n");
  const auto reloaded =
      api("PUT", "/configs?force=true", json::dump(json::Value({{"payload", payload}})));
  EXPECT_EQ(reloaded.status, 204);
  EXPECT_TRUE(body_json(api("GET", "/proxies"))["proxies"].contains("extra"));

  const std::string broken = "proxy-groups:\n  - {name: G, type: select, proxies: [ghost]}\n";
  const auto refused =
      api("PUT", "/configs?force=true", json::dump(json::Value({{"payload", broken}})));
  EXPECT_EQ(refused.status, 400);
  // The reload error lacks the "Parse config error: " prefix that startup failures carry in
  // RefusesAConfigurationItCannotUse.
  EXPECT_EQ(refused.body, "{\"message\":\"proxy group[0]: 'ghost' not found\"}\n");
  // A refused reload keeps the earlier configuration, extra proxy included.
  EXPECT_TRUE(body_json(api("GET", "/proxies"))["proxies"].contains("extra"));
}

// A raw socket lets the test hold a CONNECT tunnel open itself and see exactly when the engine
// closes it.
TEST_F(EngineDoubleTest, DeleteConnectionsEndsOpenTunnels) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(mixed_port_);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  const std::string connect =
      fmt::format("CONNECT 127.0.0.1:{0} HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\n\r\n", origin_.port());
  // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE.
  ASSERT_EQ(::send(fd, connect.data(), connect.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(connect.size()));
  const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
  std::string got(established.size(), '\0');
  // MSG_WAITALL reads exactly the expected reply length, so any different status line or extra
  // header fails the comparison.
  ASSERT_EQ(::recv(fd, got.data(), got.size(), MSG_WAITALL), static_cast<ssize_t>(got.size()));
  EXPECT_EQ(got, established);

  EXPECT_EQ(api("DELETE", "/connections").status, 204);

  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  // Readability within kWaitLimit is required; a recv that then returns 0 means the engine closed
  // the tunnel in an orderly way.
  ASSERT_EQ(::poll(&p, 1, static_cast<int>(kWaitLimit.count())), 1) << "the tunnel stayed open";
  char byte = 0;
  EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);
  ::close(fd);
}

TEST_F(EngineDoubleTest, StopsOnSigterm) {
  // The warning line is looked for after exit, so it must already be in the output captured while
  // the process ran.
  engine_->signal(SIGTERM);
  const auto status = engine_->wait_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code(), 0);
  EXPECT_TRUE(
      engine_->wait_for_line("level=warning msg=\"received signal terminated, shutting down\""));
}

// Runs without the fixture. Its config holds only listeners; the named mixed listener logs its
// name in brackets and serves plain HTTP, CONNECT and SOCKS5 like the mixed port. The tproxy entry
// does not stop it from starting.
TEST(EngineDoubleStart, ServesMixedListenersLikeTheMixedPort) {
  HttpServer origin;
  origin.answer("GET", "/page", Answer::text(200, std::string(kPage)));
  const std::uint16_t listener_port = free_port();
  auto engine = EngineDouble::start(fmt::format(R"(listeners:
  - {{name: preproxy-in, type: mixed, listen: 127.0.0.1, port: {}, proxy: DIRECT}}
  - {{name: other, type: tproxy, port: 1}}
)",
                                                listener_port));
  ASSERT_TRUE(engine);
  ASSERT_TRUE(engine->wait_for_line(fmt::format(
      "msg=\"Mixed(http+socks)[preproxy-in] proxy listening at: 127.0.0.1:{}\"", listener_port)));
  http::HttpClient client;
  const std::string proxy = fmt::format("127.0.0.1:{}", listener_port);
  for (const bool tunnel : {false, true}) {
    SCOPED_TRACE(tunnel);
    auto response = client.send(get(origin.url("/page"), "http://" + proxy, tunnel));
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->body, kPage);
  }
  auto socks = client.send(get(origin.url("/page"), "socks5://" + proxy));
  ASSERT_TRUE(socks.has_value()) << socks.error().message;
  EXPECT_EQ(socks->body, kPage);
}

// Each configuration alone must make startup fail with exit code 1 and a fatal line carrying the
// "Parse config error: " prefix. On a mismatch, every captured line is printed.
TEST(EngineDoubleStart, RefusesAConfigurationItCannotUse) {
  struct Row {
    std::string config;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"proxy-groups:\n  - {name: G, type: select, proxies: [ghost]}\n",
       "Parse config error: proxy group[0]: 'ghost' not found"},
      {"mode: sideways\n", "Parse config error: invalid mode: sideways"},
      {"proxies:\n  - {name: a, type: teleport}\n",
       "Parse config error: proxy 0: unsupport proxy type: teleport"},
      {"proxies:\n  - {name: a, type: ss}\n  - {name: a, type: ss}\n",
       "Parse config error: proxy a is the duplicate name"},
      {"listeners:\n  - {name: x, type: mixed}\n",
       "Parse config error: listener[0]: x: invalid port"},
      {"mixed-port: [1]\n",
       "Parse config error: yaml: unmarshal errors: cannot unmarshal !!seq into int (field "
       "mixed-port)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.config);
    auto engine = EngineDouble::start(row.config);
    ASSERT_TRUE(engine);
    const auto status = engine->wait_exit();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code(), 1);
    EXPECT_TRUE(engine->wait_for_line(" level=fatal msg=\"" + row.message + "\""))
        << ::testing::PrintToString(engine->lines());
  }
}

// An unterminated flow sequence; only the prefix is checked, so the YAML parser's wording after it
// is not pinned.
TEST(EngineDoubleStart, RefusesYamlThatDoesNotParse) {
  auto engine = EngineDouble::start("proxies: [\n");
  ASSERT_TRUE(engine);
  const auto status = engine->wait_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code(), 1);
  EXPECT_TRUE(engine->wait_for_line(" level=fatal msg=\"Parse config error: yaml: "));
}

}  // namespace
}  // namespace quelt::testing
