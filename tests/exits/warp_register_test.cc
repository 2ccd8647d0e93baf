/*
 * Tests warp_register against a local HttpServer. It asks for 32 random bytes as the private key,
 * derives the public key, POSTs a registration and builds a WarpConfig from the JSON reply. The
 * fixture points api_base_url at the server and fixes random_bytes to a published test-vector key,
 * so the expected keys are known in advance. answer() sets the reply for the registration path
 * before each call. The cases cover the request that is sent, lenient reading of the reply,
 * missing members, redacted diagnostics, proxy settings, the size cap, and key or transport
 * failures.
 */
#include "exits/warp_register.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "platform/json.h"
#include "support/env_guard.h"
#include "support/http_server.h"
#include "support/log_capture.h"

namespace quelt::exits {
namespace {

using testing::Answer;
using testing::EnvGuard;
using testing::HttpServer;
using testing::LogCapture;

// RFC 7748 section 6.1: Alice's private key and the public key it gives, and
// Bob's public key standing in for the WARP server's.
const std::string kAlicePrivateHex =
    "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
// These Base64 forms are how WarpConfig holds the keys, so they can be compared directly with the
// result.
const std::string kAlicePrivate = "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=";
const std::string kAlicePublic = "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=";
const std::string kBobPublic = "3p7bfXt9wbTTW2HC7OQ1Nz+DQ8hbeGdNrfx+FG+IK08=";

// Turns each pair of hex digits into one byte; an odd trailing digit is ignored.
std::string from_hex(std::string_view hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

// The addresses come without prefixes, and the result is expected to gain /32 and /128.
json::Value full_answer() {
  return json::parse(R"({
    "id": "dev-1", "token": "tok-secret", "account": {"license": "lic"},
    "config": {
      "client_id": "AQID",
      "interface": {"addresses": {"v4": "172.16.0.2", "v6": "2606:4700:110:8a36::2"}},
      "peers": [{"public_key": ")" +
                     kBobPublic + R"(",
                 "endpoint": {"host": "engage.cloudflareclient.com:2408"}}]
    }
  })")
      .value();
}

class WarpRegister : public ::testing::Test {
 protected:
  // The random source fails the test unless exactly 32 bytes are requested, and it always returns
  // the same private key.
  WarpRegisterOptions options() const {
    WarpRegisterOptions o;
    o.api_base_url = server_.url("");
    o.random_bytes = [](std::size_t count) -> crypto::Result<std::string> {
      EXPECT_EQ(count, 32u);
      return from_hex(kAlicePrivateHex);
    };
    return o;
  }

  // Registration is a POST to this path; a reply set here serves every following request to it.
  void answer(Answer answer) { server_.answer("POST", "/v0a4005/reg", std::move(answer)); }
  void answer_json(const json::Value& body) { answer(Answer::text(200, json::dump(body))); }

  HttpServer server_;
};

// A full reply yields every field. The client_id AQID gives reserved bytes {1,2,3}, and the
// request body carries the derived public key. The log gives the reply's length but never its
// body. The 44 in the diagnostic line is the Base64 length of a 32-byte key.
TEST_F(WarpRegister, SendsTheRegistrationAndReadsTheAccount) {
  const std::string body = json::dump(full_answer());
  answer(Answer::text(200, body));
  LogCapture capture;

  const auto config = warp_register(options());

  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(*config, (WarpConfig{
                         .private_key = kAlicePrivate,
                         .public_key = kAlicePublic,
                         .peer_public_key = kBobPublic,
                         .address_v4 = "172.16.0.2/32",
                         .address_v6 = "2606:4700:110:8a36::2/128",
                         .endpoint = "162.159.192.1",
                         .endpoint_port = 2408,
                         .reserved = {1, 2, 3},
                         .device_id = "dev-1",
                         .token = "tok-secret",
                     }));

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests.front();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/v0a4005/reg");
  EXPECT_EQ(request.body,
            R"({"fcm_token":"","install_id":"","key":")" + kAlicePublic +
                R"(","locale":"en_US","model":"PC","tos":"2026-01-01T00:00:00+00:00",)"
                R"("type":"Android","warp_enabled":true})");
  // Host, Accept and Content-Length are left out of the comparison, so the check covers exactly
  // the two headers listed below.
  std::vector<http::HttpHeader> own;
  for (const auto& header : request.headers) {
    if (header.name != "Host" && header.name != "Accept" && header.name != "Content-Length") {
      own.push_back(header);
    }
  }
  EXPECT_EQ(own, (std::vector<http::HttpHeader>{{"CF-Client-Version", "a-6.30-3596"},
                                                {"Content-Type", "application/json"}}));

  EXPECT_EQ(capture.lines(),
            (std::vector<std::string>{
                "INFO proxy_config::warp: [WARP] 正在注册 Cloudflare WARP 设备...",
                "DEBUG proxy_config::warp: [WARP] 注册响应 status=200 OK resp_len=" +
                    std::to_string(body.size()),
                "INFO proxy_config::warp: [WARP] ✅ 注册成功: device_id=dev-1, "
                "v4=172.16.0.2/32, v6=2606:4700:110:8a36::2/128",
                "INFO proxy_config::warp: [WARP] 诊断: reserved_len=3, peer_pubkey_len=44, "
                "priv_len=44, pub_len=44, endpoint=162.159.192.1:2408",
            }));
}

// The error text comes from the status line. The reply body holds a token, but only its length is
// logged.
TEST_F(WarpRegister, RefusedStatusGivesItsTextAndLogsNoBody) {
  struct Row {
    int status;
    std::string text;
  };
  const std::vector<Row> rows = {{403, "403 Forbidden"}, {500, "500 Internal Server Error"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.status);
    const std::string body = R"({"token":"tok-secret","result":null})";
    answer(Answer::text(row.status, body));
    LogCapture capture;
    EXPECT_EQ(warp_register(options()), std::unexpected("WARP 注册失败: HTTP " + row.text));
    EXPECT_EQ(capture.lines(),
              (std::vector<std::string>{
                  "INFO proxy_config::warp: [WARP] 正在注册 Cloudflare WARP 设备...",
                  "ERROR proxy_config::warp: [WARP] 注册失败 status=" + row.text +
                      " resp_len=" + std::to_string(body.size()),
              }));
  }
}

TEST_F(WarpRegister, ReadsTheAnswerLeniently) {
  struct Row {
    std::string name;
    std::function<void(json::Value&)> change;
    std::function<void(WarpConfig&)> expect;  // applied to the full answer's account
  };
  const auto config = [](json::Value& v) -> json::Value& { return v["config"]; };
  const std::vector<Row> rows = {
      {"no v4", [&](json::Value& v) { config(v)["interface"]["addresses"].erase("v4"); },
       [](WarpConfig& c) { c.address_v4 = "172.16.0.2/32"; }},
      {"v4 with prefix",
       [&](json::Value& v) { config(v)["interface"]["addresses"]["v4"] = "10.9.0.7/24"; },
       [](WarpConfig& c) { c.address_v4 = "10.9.0.7/24"; }},
      {"no v6", [&](json::Value& v) { config(v)["interface"]["addresses"].erase("v6"); },
       [](WarpConfig& c) { c.address_v6 = ""; }},
      {"v6 with prefix",
       [&](json::Value& v) { config(v)["interface"]["addresses"]["v6"] = "fd00::1/64"; },
       [](WarpConfig& c) { c.address_v6 = "fd00::1/64"; }},
      {"addresses not an object", [&](json::Value& v) { config(v)["interface"]["addresses"] = 1; },
       [](WarpConfig& c) {
         c.address_v4 = "172.16.0.2/32";
         c.address_v6 = "";
       }},
      {"publicKey only",
       [&](json::Value& v) {
         config(v)["peers"][0] = {{"publicKey", "cGVlcg=="}};
       },
       [](WarpConfig& c) { c.peer_public_key = "cGVlcg=="; }},
      {"blank public_key, peer_public_key kept untrimmed",
       [&](json::Value& v) {
         config(v)["peers"][0] = {{"public_key", " "}, {"peer_public_key", " cGVlcg== "}};
       },
       [](WarpConfig& c) { c.peer_public_key = " cGVlcg== "; }},
      {"no client_id", [&](json::Value& v) { config(v).erase("client_id"); },
       [](WarpConfig& c) {
         c.reserved = {0, 0, 0};
       }},
      {"no id or token",
       [](json::Value& v) {
         v.erase("id");
         v["token"] = 5;
       },
       [](WarpConfig& c) {
         c.device_id = "";
         c.token = "";
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    json::Value body = full_answer();
    row.change(body);
    answer_json(body);
    // This is the result of the unchanged full reply, which row.expect then adjusts.
    WarpConfig expected{
        .private_key = kAlicePrivate,
        .public_key = kAlicePublic,
        .peer_public_key = kBobPublic,
        .address_v4 = "172.16.0.2/32",
        .address_v6 = "2606:4700:110:8a36::2/128",
        .endpoint = "162.159.192.1",
        .endpoint_port = 2408,
        .reserved = {1, 2, 3},
        .device_id = "dev-1",
        .token = "tok-secret",
    };
    row.expect(expected);
    EXPECT_EQ(warp_register(options()), expected);
  }
}

// Members are checked in a fixed order: config, interface, addresses, peers, then the first peer's
// key. A non-object config is reported as a missing interface. A reply that is not JSON gives the
// parser's position.
TEST_F(WarpRegister, MissingMembersFailInWalkOrder) {
  struct Row {
    std::string name;
    std::string body;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"not json", "<html>", "解析响应 JSON 失败: expected value at line 1 column 1"},
      {"array", "[]", "响应中缺少 config 字段"},
      {"no config", R"({"id":"x"})", "响应中缺少 config 字段"},
      {"config not an object", R"({"config":[]})", "响应中缺少 config.interface"},
      {"no interface", R"({"config":{"peers":[]}})", "响应中缺少 config.interface"},
      {"no addresses, no peers", R"({"config":{"interface":{}}})", "响应中缺少 addresses"},
      {"no peers", R"({"config":{"interface":{"addresses":{}}}})", "响应中缺少 peers"},
      {"peers not an array", R"({"config":{"interface":{"addresses":{}},"peers":{}}})",
       "响应中缺少 peers"},
      {"empty peers", R"({"config":{"interface":{"addresses":{}},"peers":[]}})",
       "WARP 注册响应缺少 peer public_key"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    answer(Answer::text(200, row.body));
    LogCapture capture;
    EXPECT_EQ(warp_register(options()), std::unexpected(row.error));
    // An empty peers array fails without the diagnostic lines.
    EXPECT_EQ(capture.find("peers[0]").size(), 0u);
  }
}

// When the first peer has no usable key, two errors are logged: its sorted key list (None if the
// peer is not an object) and its raw JSON with private_key redacted. The registration fails with
// the same text in both cases.
TEST_F(WarpRegister, UnusablePeerKeyLogsThePeerRedacted) {
  struct Row {
    std::string peer;
    std::string keys;
    std::string raw;
  };
  const std::vector<Row> rows = {
      {R"({"public_key":7,"private_key":"s3cret","endpoint":{"v4":"1.2.3.4:0"}})",
       R"(Some(["endpoint", "private_key", "public_key"]))",
       R"({"endpoint":{"v4":"1.2.3.4:0"},"private_key": <redacted>,"public_key":7})"},
      {R"("just text")", "None", R"("just text")"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.peer);
    answer(Answer::text(200,
                        R"({"config":{"interface":{"addresses":{}},"peers":[)" + row.peer + "]}}"));
    LogCapture capture;
    EXPECT_EQ(warp_register(options()), std::unexpected("WARP 注册响应缺少 peer public_key"));
    const auto errors = capture.find("peers[0]");
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(
        LogCapture::render_line(errors[0]),
        "ERROR proxy_config::warp: [WARP] peers[0] 里找不到 public_key/publicKey 字段，实际 keys=" +
            row.keys);
    EXPECT_EQ(LogCapture::render_line(errors[1]),
              "ERROR proxy_config::warp: [WARP] peers[0] 原始结构（前 500 字符）: " + row.raw);
  }
}

// A 43-character server key gets a warning but is still kept in the result.
TEST_F(WarpRegister, ShortServerKeyIsWarnedButAccepted) {
  json::Value body = full_answer();
  body["config"]["peers"][0]["public_key"] = kBobPublic.substr(0, 43);
  answer_json(body);
  LogCapture capture;
  const auto config = warp_register(options());
  ASSERT_TRUE(config);
  EXPECT_EQ(config->peer_public_key, kBobPublic.substr(0, 43));
  EXPECT_TRUE(
      capture.contains("WARN proxy_config::warp: [WARP] ⚠️ peer_public_key 长度异常 "
                       "(43字符，期望 44 Base64)。WG "
                       "握手必失败。"));
}

// Proxy variables point at port 9 on loopback, yet the one request still reaches the server, so
// the environment is not used.
TEST_F(WarpRegister, GoesDirectWhateverTheEnvironmentSays) {
  answer_json(full_answer());
  EnvGuard http("http_proxy", "http://127.0.0.1:9");
  EnvGuard https("https_proxy", "http://127.0.0.1:9");
  EnvGuard all("ALL_PROXY", "socks5://127.0.0.1:9");
  EnvGuard upper("HTTP_PROXY", "http://127.0.0.1:9");
  EXPECT_TRUE(warp_register(options()));
  EXPECT_EQ(server_.requests().size(), 1u);
}

// The reply repeats 64 KiB chunks without end. Reading stops once it passes 1048576 bytes (16
// chunks), and the error names the URL and the limit.
TEST_F(WarpRegister, AReplyBodyPastOneMebibyteIsAFailedRead) {
  Answer endless;
  endless.chunks = {std::string(64 * 1024, ' ')};
  endless.repeat = true;
  answer(endless);
  const auto result = warp_register(options());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "读取响应失败: response from " + server_.url("") + " exceeds 1048576 bytes");
}

// A failed random source aborts before any request is sent. An already stopped token fails the
// request, and so does a stopped server; the error prefix tells key failures apart from request
// failures.
TEST_F(WarpRegister, TransportAndKeyFailuresAreErrorTexts) {
  WarpRegisterOptions no_random = options();
  no_random.random_bytes = [](std::size_t) -> crypto::Result<std::string> {
    crypto::CryptoError error;
    error.kind = crypto::CryptoError::Kind::RandomUnavailable;
    error.reason = "getrandom: ENOSYS";
    return std::unexpected(error);
  };
  const auto keyless = warp_register(no_random);
  ASSERT_FALSE(keyless);
  EXPECT_TRUE(keyless.error().starts_with("生成 WARP 密钥失败: ")) << keyless.error();
  EXPECT_TRUE(server_.requests().empty());

  std::stop_source stop;
  stop.request_stop();
  const auto cancelled = warp_register(options(), stop.get_token());
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().starts_with("WARP 注册请求失败: ")) << cancelled.error();

  // The options are built while the server is still up, so they point at an address that is now
  // closed.
  WarpRegisterOptions gone = options();
  server_.stop();
  const auto refused = warp_register(gone);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("WARP 注册请求失败: request to " + server_.url("")))
      << refused.error();
}

}  // namespace
}  // namespace quelt::exits
