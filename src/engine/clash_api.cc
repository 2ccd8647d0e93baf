/*
 * Wraps the engine's HTTP control API: checking whether a port runs this program's engine, listing
 * proxies, delay tests, reading and switching the mode, selecting a node and dropping open
 * connections. Each call gets a client with its own timeout from clash_api_client and sends one
 * request; set_mode may send a second. Transport errors and non-2xx statuses become nullopt or an
 * EngineError. Changing calls log their URL, body, status and elapsed time. clash_set_mode
 * confirms its change by reading the mode back through clash_get_mode, and clash_select_node ends
 * by clearing connections through close_all_connections.
 */
#include "engine/clash_api.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "engine/api_port_hint.h"
#include "engine/clash_api_client.h"
#include "engine/controller_secret.h"
#include "foundation/panel_error_text.h"
#include "foundation/redact.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/url.h"

namespace quelt::engine {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTarget = "proxy_engine::engine";

// Probe timeouts never go below this floor: a caller's 0 becomes 100 ms.
constexpr std::chrono::milliseconds kMinProbeTimeout = 100ms;
constexpr std::chrono::milliseconds kGetModeTimeout = 2s;
constexpr std::chrono::milliseconds kChangeTimeout = 3s;
constexpr std::chrono::milliseconds kModeRetryPause = 200ms;
constexpr std::uint32_t kDelayHttpExtraMs = 1000;
constexpr std::size_t kBodyHeadChars = 200;

using Clock = std::chrono::steady_clock;
using Response = std::expected<http::HttpResponse, http::HttpError>;

std::uint64_t elapsed_ms(Clock::time_point since) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

std::chrono::milliseconds probe_timeout(std::uint64_t timeout_ms) {
  // The 2^40 ms cap (about 34.8 years) keeps a huge uint64 timeout within the signed count that
  // milliseconds holds; UINT64_MAX becomes 2^40 ms, while 50 becomes the 100 ms floor.
  constexpr std::uint64_t kLongest = std::uint64_t{1} << 40;
  return std::max(std::chrono::milliseconds(std::min(timeout_ms, kLongest)), kMinProbeTimeout);
}

// The engine did not answer at all: nothing listens, or nothing came back
// in time. Everything else is a real communication failure.
bool engine_not_answering(const http::HttpError& error) {
  // request_failure maps these two kinds to not_running and every other kind to a communication
  // error.
  return error.kind == http::HttpError::Kind::ConnectFailed ||
         error.kind == http::HttpError::Kind::Timeout;
}

// Every byte that is not an ASCII letter or digit as %XX: delay-test names
// and URLs travel inside one path segment and one query value.
std::string encode_all_but_alphanumerics(std::string_view text) {
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    // Only ASCII letters and digits pass, and every other byte, UTF-8 bytes included, becomes %XX
    // in upper-case hex: a space (0x20) gives %20 and '/' (0x2F) gives %2F, so a node name
    // containing '/' stays one path segment.
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9')) {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0f];
    }
  }
  return out;
}

// {"key":"value"} in compact form.
std::string one_member_object(std::string_view key, std::string_view value) {
  std::string out = "{";
  json::append_string(out, key);
  out += ':';
  json::append_string(out, value);
  out += '}';
  return out;
}

std::string body_head(std::string_view body) { return take_chars(body, kBodyHeadChars); }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    // Folding covers ASCII letters only: texts of different lengths are never equal, and non-ASCII
    // bytes must match exactly.
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// Passing trouble worth one more try of the mode switch.
bool transient_status(std::uint16_t status) {
  // Request timeout, too many requests and the gateway or unavailable statuses get one retry; any
  // other status, 500 included, is final.
  return status == 408 || status == 429 || status == 502 || status == 503 || status == 504;
}

// The failure of a changing operation whose request got no answer: an engine
// that does not answer is taken for not running; anything else is a real
// communication failure. `operation` and `subject` name the request in the
// log ("set_mode", "mode=rule").
EngineError request_failure(std::string_view operation, std::string_view url,
                            std::string_view subject, Clock::time_point start,
                            const http::HttpError& error, std::string_view label) {
  // A silent engine is logged at info and reported as not running; every other transport failure
  // is logged as an error and reported with the engine label.
  if (engine_not_answering(error)) {
    log::info(kTarget, fmt::format("[clash-api] {} 连接/超时失败 url={}, {}, 耗时={}ms: {} "
                                   "(推断引擎未跑)",
                                   operation, url, subject, elapsed_ms(start), error.message));
    return EngineError::not_running();
  }
  log::error(kTarget, fmt::format("[clash-api] {} HTTP 失败 url={}, {}, 耗时={}ms: {}", operation,
                                  url, subject, elapsed_ms(start), error.message));
  return EngineError::comm_error(fmt::format("{} API 请求失败: {}", label, error.message));
}

std::optional<json::Value> json_body(const Response& response) {
  // A transport error, a non-2xx status and an unparsable body all give nullopt, so callers cannot
  // tell these cases apart.
  if (!response || !is_success(response->status)) return std::nullopt;
  auto value = json::parse(response->body);
  if (!value) return std::nullopt;
  return std::move(*value);
}

}  // namespace

bool clash_api_alive(std::uint16_t api_port, std::uint64_t timeout_ms, std::stop_token stop) {
  if (api_port == 0) return false;
  // Without a known controller secret for the port, no request is sent and the port counts as not
  // alive.
  if (!controller_secret_for(api_port)) {
    log::debug(kTarget, "[clash-api] /version 探活跳过: 不知道该端口的控制密钥",
               {{"port", static_cast<unsigned>(api_port)}});
    return false;
  }
  const auto client = clash_api_client(probe_timeout(timeout_ms));
  const auto answer = client->send({.port = api_port, .path = "/version", .cancel = stop});
  if (!answer) {
    log::debug(kTarget, "[clash-api] /version 探活失败",
               {{"port", static_cast<unsigned>(api_port)}, {"error", answer.error().message}});
    return false;
  }
  // The request with the client's default credentials must succeed first; a non-2xx answer means
  // not alive and is not logged.
  if (!is_success(answer->status)) return false;
  // The same request without credentials must then be refused with 401. An answer of any other
  // status, or a transport error, means the port is not treated as this program's engine.
  const auto bare = client->send(
      {.port = api_port, .path = "/version", .cancel = stop, .credentials = Credentials::None});
  if (bare && bare->status == 401) return true;
  log::debug(kTarget, "[clash-api] /version 不带密钥也应答，不是本程序的引擎",
             {{"port", static_cast<unsigned>(api_port)},
              {"status", bare ? fmt::format("{}", bare->status) : bare.error().message}});
  return false;
}

std::optional<bool> clash_list_proxies(std::uint16_t api_port,
                                       const std::vector<std::string>& names,
                                       std::uint64_t timeout_ms, std::stop_token stop) {
  // Port 0 or an empty name list gives nullopt without sending a request.
  if (api_port == 0 || names.empty()) return std::nullopt;
  const auto value = json_body(clash_api_client(probe_timeout(timeout_ms))
                                   ->send({.port = api_port, .path = "/proxies", .cancel = stop}));
  if (!value) return std::nullopt;
  const json::Value* proxies = json::member(*value, "proxies");
  if (proxies == nullptr || !proxies->is_object()) return std::nullopt;
  // True when at least one requested name is a key of the proxies object: names [A, B] against
  // proxies {B, C} give true. A failed or malformed read gives nullopt, not false.
  return std::ranges::any_of(names, [&](const std::string& name) { return proxies->contains(name); });
}

std::optional<std::uint32_t> clash_delay(std::uint16_t api_port, std::string_view node_name,
                                         std::string_view test_url, std::uint32_t timeout_ms,
                                         std::stop_token stop) {
  // The engine-side timeout is capped at kDelayTimeoutCapMs with a warning, and the HTTP limit
  // adds 1000 ms to it, leaving time for the engine's reply after its own test times out. A 3000
  // ms request under the cap gives kernel 3000 ms and HTTP 4000 ms.
  const std::uint32_t engine_ms = std::min(timeout_ms, kDelayTimeoutCapMs);
  if (engine_ms < timeout_ms) warn_delay_timeout_capped(timeout_ms);
  const auto delay_path = [&](std::string_view url) {
    return fmt::format("/proxies/{}/delay?url={}&timeout={}",
                       encode_all_but_alphanumerics(node_name), encode_all_but_alphanumerics(url),
                       engine_ms);
  };
  const std::string path = delay_path(test_url);
  // Redacted before encoding: once encoded, "token=..." no longer reads as
  // a parameter and would reach the log whole.
  const std::string logged_url =
      redact_sensitive(control_api_url(api_port, delay_path(redact_sensitive(test_url)))).str();
  const std::uint64_t http_ms = std::uint64_t{engine_ms} + kDelayHttpExtraMs;
  log::debug(kTarget,
             fmt::format("[clash-api] delay 请求: GET {} (node={}, kernel_timeout={}ms, "
                         "http_timeout={}ms)",
                         logged_url, node_name, engine_ms, http_ms));

  const auto start = Clock::now();
  // Set only once a response head arrives. It times the head, not the whole body, and it is the
  // duration the later logs report.
  std::optional<std::uint64_t> head_ms;
  std::uint16_t status = 0;
  std::string body;
  const http::StreamReceiver receiver{
      .on_head =
          [&](const http::HttpResponse& head) {
            head_ms = elapsed_ms(start);
            status = head.status;
            return true;
          },
      .on_chunk =
          [&](std::string_view chunk) {
            body.append(chunk);
            return true;
          },
  };
  const auto answer =
      clash_api_client(std::chrono::milliseconds(http_ms))
          ->send_streaming({.port = api_port, .path = path, .cancel = stop}, receiver);
  // No head means the request failed before any status arrived, or ended without one; the second
  // case is logged as no answer.
  if (!head_ms) {
    const std::string error = answer ? std::string("no answer") : answer.error().message;
    log::debug(kTarget, fmt::format("[clash-api] delay 请求失败 node={}, url={}, 耗时={}ms, "
                                    "错误={}",
                                    node_name, logged_url, elapsed_ms(start), error));
    return std::nullopt;
  }
  if (!is_success(status)) {
    // A failed body read leaves a partial body, which is cleared so the log shows none of it.
    if (!answer) body.clear();
    log::debug(kTarget, fmt::format("[clash-api] delay 非 200: status={}, url={}, 耗时={}ms, "
                                    "body 前 200 字符={}",
                                    status, logged_url, *head_ms, body_head(body)));
    return std::nullopt;
  }
  // A 2xx head followed by a broken body is logged as a warning, unlike the earlier failures,
  // which are logged at debug level.
  if (!answer) {
    log::warn(kTarget, "[clash-api] delay 读取 body 失败",
              {{"url", logged_url}, {"error", answer.error().message}});
    return std::nullopt;
  }
  log::debug(kTarget,
             fmt::format("[clash-api] delay 响应: status={}, 耗时={}ms, body 前 200 字符={}",
                         status, *head_ms, body_head(body)));
  const auto value = json::parse(body);
  if (!value) {
    log::warn(kTarget, "[clash-api] delay JSON 解析失败",
              {{"body", body_head(body)}, {"err", value.error().text()}});
    return std::nullopt;
  }
  // The delay must be a non-negative integer member; a missing or differently typed delay gives
  // nullopt without any log.
  const auto delay = json::non_negative_integer(json::member(*value, "delay"));
  if (!delay) return std::nullopt;
  return static_cast<std::uint32_t>(*delay);
}

std::optional<std::string> clash_get_mode(std::uint16_t api_port, std::stop_token stop) {
  // This read also serves as clash_set_mode's read-back; the limit is 2 s, and a failed request or
  // a non-string mode gives nullopt.
  const auto value = json_body(clash_api_client(kGetModeTimeout)
                                   ->send({.port = api_port, .path = "/configs", .cancel = stop}));
  if (!value) return std::nullopt;
  const json::Value* mode = json::member(*value, "mode");
  if (mode == nullptr || !mode->is_string()) return std::nullopt;
  return mode->get<std::string>();
}

std::expected<void, EngineError> clash_set_mode(std::uint16_t api_port, std::string_view mode,
                                                EngineType engine, std::stop_token stop) {
  const std::string_view label = engine_type_name(engine);
  const std::string url = control_api_url(api_port, "/configs");
  const std::string body = one_member_object("mode", mode);
  log::info(kTarget,
            fmt::format("[clash-api] set_mode: PATCH {} body={} 引擎={}", url, body, label));
  const auto client = clash_api_client(kChangeTimeout);
  const auto start = Clock::now();
  int attempt = 0;
  Response answer;
  // At most two attempts are made. The second goes out only when the first got a transient status
  // and sleep_for did not return false during the 200 ms pause. A 503 followed by a 200 succeeds,
  // while two 503s fail the 2xx check below.
  for (;;) {
    ++attempt;
    answer = client->send(
        {.method = "PATCH", .port = api_port, .path = "/configs", .json_body = body, .cancel = stop});
    // A transport error on either attempt ends the call at once through request_failure.
    if (!answer) {
      return std::unexpected(request_failure("set_mode", url, fmt::format("mode={}", mode), start,
                                             answer.error(), label));
    }
    if (attempt > 1 || !transient_status(answer->status)) break;
    log::info(kTarget, fmt::format("[clash-api] set_mode 闪 5xx (status={}, attempt={}), "
                                   "200ms 后 retry 一次",
                                   answer->status, attempt));
    if (!runtime::sleep_for(kModeRetryPause, stop)) break;
  }

  const std::uint16_t status = answer->status;
  if (!is_success(status)) {
    log::info(kTarget, "[clash-api] set_mode 非 2xx",
              {{"status", static_cast<unsigned>(status)},
               {"url", url},
               {"body_head", body_head(answer->body)}});
    return std::unexpected(EngineError::comm_error(fmt::format("{} API 返回 {}", label, status)));
  }
  // The mode is read back and compared ignoring ASCII case, so Rule matches rule. A read-back that
  // fails is not held against the change, which then still counts as success.
  const auto reported = clash_get_mode(api_port, stop);
  if (reported && !equal_ignoring_ascii_case(*reported, mode)) {
    log::error(kTarget, fmt::format("[clash-api] set_mode 返回 {} 但读回仍是 {}（请求 {}）"
                                    "—— 判定未生效",
                                    status, *reported, mode));
    return std::unexpected(EngineError::comm_error(
        fmt::format("{} 接受了请求但模式仍为 {}（请求 {}）", label, *reported, mode)));
  }
  log::info(kTarget, fmt::format("[clash-api] 模式已切换为 {} (引擎={}, status={}, 耗时={}ms)",
                                 mode, label, status, elapsed_ms(start)));
  return {};
}

std::expected<void, EngineError> clash_select_node(std::uint16_t api_port, std::string_view group,
                                                   std::string_view node_name, EngineType engine,
                                                   std::stop_token stop) {
  const std::string_view label = engine_type_name(engine);
  // One path segment whatever the group is called ("/" and blanks included).
  const std::string path = "/proxies/" + url::url_encode_component(group);
  const std::string url = control_api_url(api_port, path);
  const std::string body = one_member_object("name", node_name);
  log::info(kTarget,
            fmt::format("[clash-api] select_node: PUT {} body={} 引擎={}", url, body, label));
  const auto start = Clock::now();
  const auto answer = clash_api_client(kChangeTimeout)
                          ->send({.method = "PUT",
                                  .port = api_port,
                                  .path = path,
                                  .json_body = body,
                                  .cancel = stop});
  if (!answer) {
    return std::unexpected(request_failure("select_node", url, fmt::format("node={}", node_name),
                                           start, answer.error(), label));
  }
  if (!is_success(answer->status)) {
    log::info(kTarget, "[clash-api] select_node 非 2xx (单节点 backend 问题，调用方按 Err 处理)",
              {{"status", static_cast<unsigned>(answer->status)},
               {"url", url},
               {"elapsed_ms", elapsed_ms(start)},
               {"body_head", body_head(answer->body)}});
    return std::unexpected(
        EngineError::comm_error(fmt::format("{} API 返回 {}", label, answer->status)));
  }
  log::info(kTarget, fmt::format("[clash-api] 节点已切换为 {} (引擎={}, status={}, 耗时={}ms)",
                                 node_name, label, answer->status, elapsed_ms(start)));
  // After a successful switch every open connection is dropped; a failure there is only logged and
  // does not turn this result into an error.
  close_all_connections(api_port, stop);
  return {};
}

// This call never fails: a transport error or a non-2xx answer is logged at info, and open
// connections are left to time out.
void close_all_connections(std::uint16_t api_port, std::stop_token stop) {
  const std::string url = control_api_url(api_port, "/connections");
  log::info(kTarget, fmt::format("[clash-api] close_all_connections: DELETE {}", url));
  const auto start = Clock::now();
  const auto answer =
      clash_api_client(kChangeTimeout)
          ->send({.method = "DELETE", .port = api_port, .path = "/connections", .cancel = stop});
  if (!answer) {
    log::info(kTarget, fmt::format("[clash-api] DELETE /connections 失败 url={}, 耗时={}ms, "
                                   "错误={}, 老连接将自然超时",
                                   url, elapsed_ms(start), answer.error().message));
    return;
  }
  if (is_success(answer->status)) {
    log::info(kTarget, fmt::format("[clash-api] 已清空活跃连接: DELETE {} status={} 耗时={}ms",
                                   url, answer->status, elapsed_ms(start)));
    return;
  }
  log::info(kTarget, fmt::format("[clash-api] DELETE /connections 非 2xx: status={}, "
                                 "耗时={}ms, body 前 200 字符={}, 老连接将自然超时",
                                 answer->status, elapsed_ms(start), body_head(answer->body)));
}

// The block_on result is discarded; only the logs written by close_all_connections report the
// outcome.
void close_all_connections_blocking(runtime::Runtime& runtime, std::uint16_t api_port) {
  (void)runtime.block_on([api_port](std::stop_token stop) { close_all_connections(api_port, stop); });
}

std::optional<std::string> get_mode_blocking(runtime::Runtime& runtime, std::uint16_t api_port) {
  // Port 0 falls back to the process's port hint. When the hint is 0 too, no request is sent and
  // the result is nullopt.
  const std::uint16_t port = api_port != 0 ? api_port : api_port_hint();
  if (port == 0) return std::nullopt;
  auto mode = runtime.block_on([port](std::stop_token stop) { return clash_get_mode(port, stop); });
  // A failed block_on and a missing mode both give nullopt.
  if (!mode) return std::nullopt;
  return std::move(*mode);
}

}  // namespace quelt::engine
