/*
 * Turns each panel HTTP reply, or a request that got no reply, into either the parsed JSON body or
 * a PanelError. classify_response routes by status range to one branch helper each; the helpers
 * read the body as UTF-8, repairing invalid bytes, and log with the URL redacted, and the non-2xx
 * ones record the failure on the telemetry scope through record_last_http_error before building
 * the error. Redirects are judged by handle_redirect, which relies on is_redirect_loop,
 * is_login_redirect and is_same_site. The remaining functions are small readers of replies and
 * documents. The only state touched is the telemetry scope, and only for requests that are not
 * quiet.
 */
#include "panel/classify.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <vector>

#include "foundation/panel_error_text.h"
#include "foundation/redact.h"
#include "panel/log_redaction.h"
#include "panel/panel_telemetry.h"
#include "panel/reply_fields.h"
#include "platform/ascii_text.h"
#include "platform/log.h"
#include "platform/unicode.h"
#include "platform/url.h"
#include "platform/url_resolve.h"

namespace quelt::panel {
namespace {

// Log target shared by every line this file writes.
constexpr std::string_view kTarget = "proxy_panel::client";

// Words that mark a 5xx message as a fault of the server rather than a
// refusal of the panel's own business logic.
constexpr std::string_view kServerFaultWords[] = {"server error", "sqlstate",  "exception",
                                                  "syntax error", "undefined", "internal error",
                                                  "stack trace"};

// A quiet request is optional, so its failures are only warnings.
log::Level failure_level(bool quiet) { return quiet ? log::Level::Warn : log::Level::Error; }

// Valid UTF-8 is copied as is; otherwise the lossy conversion replaces the invalid sequences.
std::string lossy_text(std::string_view bytes) {
  if (unicode::is_valid_utf8(bytes)) return std::string(bytes);
  return unicode::from_utf8_lossy(bytes);
}

// The parse error is dropped; callers here only need to know whether the body was JSON.
std::optional<json::Value> parse_json(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// Tab is the only control byte let through; DEL (0x7F) and every byte above it fail, and an empty
// text passes.
bool visible_ascii(std::string_view text) {
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

// The path of a URL with every trailing '/' removed, ASCII lower-cased.
std::string folded_path(const url::UrlParts& parts) {
  // For example "/Auth/Login//" gives "/auth/login", and "/" gives an empty string.
  std::string path = ascii::lower(parts.path);
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

PanelResult<json::Value> auth_branch(const http::HttpResponse& reply, std::string_view url,
                                     bool quiet) {
  const std::string body = lossy_text(reply.body);
  // A 401 always counts as the panel's own answer; a 403 only when its body is JSON, since a
  // device in between may answer 403 with a page of its own.
  const bool from_panel = reply.status == 401 || body_looks_like_json(body);
  const std::string preview = redacted_document_head_chars(body, 200);
  // Telemetry is recorded for both outcomes, before the warning is logged.
  record_last_http_error(quiet, reply.status, url, body);
  std::vector<log::Field> fields = {
      {"url", redacted(url)}, {"status", unsigned{reply.status}}, {"body", preview}};
  if (from_panel) {
    log::warn(kTarget, "[panel] 认证失败 (token/session expired)", std::move(fields));
    return std::unexpected(PanelError::auth_failed(""));
  }
  log::warn(kTarget, "[panel] 非面板来源的 403（疑似中间设备），按端点故障换域名",
            std::move(fields));
  // A non-JSON 403 becomes an endpoint failure, so the caller moves to another address rather than
  // logging in again.
  return std::unexpected(
      PanelError::endpoint_failure("", FailureKind::of(FailureKind::Kind::HttpStatus)));
}

PanelResult<json::Value> endpoint_branch(const http::HttpResponse& reply, std::string_view url,
                                         bool quiet) {
  const std::string body = lossy_text(reply.body);
  std::string message;
  // The message comes only from a JSON object with a string "message" or "msg"; otherwise it stays
  // empty.
  if (auto doc = parse_json(body)) message = response_message(*doc).value_or("");
  log::warn(kTarget, "[panel] 端点级故障，交由上层轮换域名",
            {{"url", redacted(url)}, {"status", unsigned{reply.status}}, {"msg", message}});
  record_last_http_error(quiet, reply.status, url, body);
  return std::unexpected(PanelError::endpoint_failure(
      std::move(message), FailureKind::of(FailureKind::Kind::HttpStatus)));
}

PanelResult<json::Value> server_branch(const http::HttpResponse& reply, std::string_view url,
                                       bool quiet) {
  const std::string body = lossy_text(reply.body);
  record_last_http_error(quiet, reply.status, url, body);
  auto doc = parse_json(body);
  // A body that is not JSON gives an Api error with no text, logged at the failure level.
  if (!doc) {
    log::emit(failure_level(quiet), kTarget, "[panel] 服务端错误",
              {{"url", redacted(url)},
               {"status", unsigned{reply.status}},
               {"body", redacted_document_head(body, 200)}});
    return std::unexpected(PanelError::api(""));
  }
  std::string message = response_message(*doc).value_or("");
  const std::string folded = ascii::lower(unicode::trim(message));
  // A server fault when the body parses but does not start with '{' or '[' (a bare JSON string,
  // say), when there is no message, or when the message holds a fault word in any ASCII case:
  // {"message":"SQLSTATE[HY000]"} is a fault, {"message":"quota exceeded"} a business error logged
  // as a warning. Both return Api with the message.
  bool server_fault = !body_looks_like_json(body) || folded.empty();
  for (std::string_view word : kServerFaultWords) {
    if (folded.find(word) != std::string::npos) server_fault = true;
  }
  std::vector<log::Field> fields = {
      {"url", redacted(url)}, {"status", unsigned{reply.status}}, {"msg", message}};
  if (server_fault) {
    log::emit(failure_level(quiet), kTarget, "[panel] 服务端错误", std::move(fields));
  } else {
    log::warn(kTarget, "[panel] 服务端业务错误", std::move(fields));
  }
  return std::unexpected(PanelError::api(std::move(message)));
}

PanelResult<json::Value> success_branch(const http::HttpResponse& reply, std::string_view url,
                                        bool quiet, std::string_view user_agent) {
  // Used only in the non-UTF-8 log line; a missing or non-printable header shows as "(none)".
  const std::string content_type = [&] {
    auto value = header_text(reply, "Content-Type");
    return value ? *value : std::string("(none)");
  }();
  std::string text;
  if (unicode::is_valid_utf8(reply.body)) {
    text = reply.body;
  } else {
    text = unicode::from_utf8_lossy(reply.body);
    log::emit(failure_level(quiet), kTarget, "[panel] body 非 UTF-8",
              {{"url", redacted(url)},
               {"content_type", content_type},
               {"len", static_cast<unsigned long long>(reply.body.size())}});
  }
  const std::string_view start = unicode::trim_start(text);
  // Tested after leading white space, with case-sensitive prefixes. An HTML page becomes a
  // CdnBlocked network failure, so the caller can rotate addresses.
  if (start.starts_with("<!DOCTYPE") || start.starts_with("<html")) {
    log::emit(failure_level(quiet), kTarget, "[panel] 服务端返回 HTML 错误页",
              {{"url", redacted(url)}});
    return std::unexpected(PanelError::network(FailureKind::of(FailureKind::Kind::CdnBlocked)));
  }
  // A quiet success logs at debug without user agent or preview; otherwise the info line carries a
  // 400-character redacted preview.
  if (quiet) {
    log::debug(kTarget, fmt::format("[panel] HTTP {} 完成 url={} body={} bytes", reply.status,
                                    redacted(url), text.size()));
  } else {
    log::info(kTarget, fmt::format("[panel] HTTP {} 完成 ua={} url={} body={} bytes preview={}",
                                   reply.status, user_agent, redacted(url), text.size(),
                                   redacted_document_head(text, 400)));
  }
  auto doc = json::parse(text);
  if (doc) return std::move(*doc);
  const std::string err = doc.error().text();
  // A quiet failure keeps the body out of both the log and the error text; a loud one puts a
  // 200-character redacted preview in both.
  if (quiet) {
    log::warn(kTarget, fmt::format("[panel] JSON 解析失败 url={} status={} err={} body={} bytes",
                                   redacted(url), reply.status, err, text.size()));
    return std::unexpected(PanelError::invalid_response(fmt::format("Invalid JSON: {}", err)));
  }
  const std::string preview = redacted_document_head(text, 200);
  log::error(kTarget, fmt::format("[panel] JSON 解析失败 url={} err={} body 前 200 字={}",
                                  redacted(url), err, preview));
  return std::unexpected(
      PanelError::invalid_response(fmt::format("Invalid JSON: {} (body: {})", err, preview)));
}

PanelResult<json::Value> client_branch(const http::HttpResponse& reply, std::string_view url,
                                       bool quiet) {
  // Takes every status the other branches leave: 1xx, 4xx other than 401, 403, 404 and 405, and
  // anything above 599.
  const std::string body = lossy_text(reply.body);
  record_last_http_error(quiet, reply.status, url, body);
  if (auto doc = parse_json(body)) {
    std::string message = response_message(*doc).value_or("");
    log::warn(kTarget, "[panel] 客户端错误",
              {{"url", redacted(url)}, {"status", unsigned{reply.status}}, {"msg", message}});
    return std::unexpected(PanelError::api(std::move(message)));
  }
  log::warn(kTarget, "[panel] 非成功响应",
            {{"url", redacted(url)},
             {"status", unsigned{reply.status}},
             {"body", redacted_document_head(body, 200)}});
  return std::unexpected(PanelError::api(""));
}

}  // namespace

// The order of the tests matters: 502 to 504 are caught as endpoint failures before the general
// 500 to 599 range, so 503 rotates the address while 500 and 501 become Api errors.
PanelResult<json::Value> classify_response(const http::HttpResponse& reply, bool quiet,
                                           std::string_view user_agent, bool replayable) {
  const std::string_view url = reply.final_url;
  const std::uint16_t status = reply.status;
  if (status == 404 || status == 405) return endpoint_branch(reply, url, quiet);
  if (status == 401 || status == 403) return auth_branch(reply, url, quiet);
  if (status >= 502 && status <= 504) return endpoint_branch(reply, url, quiet);
  if (status >= 500 && status <= 599) return server_branch(reply, url, quiet);
  if (status >= 300 && status <= 399) {
    // A redirect keeps no body, so telemetry records the word "redirect" in its place.
    record_last_http_error(quiet, status, url, "redirect");
    return std::unexpected(handle_redirect(reply, replayable));
  }
  if (status >= 200 && status <= 299) return success_branch(reply, url, quiet, user_agent);
  return client_branch(reply, url, quiet);
}

PanelError classify_transport_error(std::string_view url, const http::HttpError& error) {
  using K = http::HttpError::Kind;
  // Handled before the switch, so the switch's BodyTooLarge case is never reached from here.
  if (error.kind == K::BodyTooLarge) {
    // A reply came, but its body ran past the cap: a failed body read. The
    // error carries no head, so the content type is unknown.
    const std::string text = error_chain_text(error, url);
    log::error(kTarget, "[panel] 读取响应 body 失败",
               {{"url", redacted(url)}, {"content_type", "(none)"}, {"error", text}});
    return PanelError::invalid_response(fmt::format("Failed to read response: {}", text));
  }
  std::vector<log::Field> fields = {{"url", redacted(url)},
                                    {"error", error_chain_text(error, url)}};
  // Moves the shared fields into the log call, so it may run only once per call of this function,
  // as each path below does.
  auto fail = [&](log::Level level, std::string_view message, FailureKind::Kind kind) {
    log::emit(level, kTarget, message, std::move(fields));
    return PanelError::network(FailureKind::of(kind));
  };
  // Failures to connect, send or follow redirects log at info; decode errors and unclassified
  // kinds at warn.
  switch (error.kind) {
    case K::Timeout:
      return fail(log::Level::Info, "[panel] HTTP 请求超时", FailureKind::Kind::Timeout);
    // Every way of not getting a connection at all.
    case K::Dns:
    case K::ConnectFailed:
    case K::ProxyFailed:
    case K::Tls:
      return fail(log::Level::Info, "[panel] HTTP 连接失败", FailureKind::Kind::ConnRefused);
    case K::SendFailed:
    case K::RecvFailed:
      return fail(log::Level::Info, "[panel] HTTP 请求发送失败", FailureKind::Kind::SendFailed);
    case K::TooManyRedirects:
      return fail(log::Level::Info,
                  "[panel] HTTP 重定向异常（多为 panel 5xx 被 Nginx 改写成 /500 错误页）",
                  FailureKind::Kind::TooManyRedirects);
    case K::Decode:
      return fail(log::Level::Warn, "[panel] HTTP 响应解码异常", FailureKind::Kind::DecodeFailed);
    // Building the request, a refused redirect, reading the body, a cancelled
    // request.
    case K::InvalidUrl:
    case K::InvalidRequest:
    case K::UnsupportedProtocol:
    case K::RedirectRefused:
    case K::BodyTooLarge:
    case K::Cancelled:
    case K::Other:
      break;
  }
  // Every kind that breaks out of the switch, from bad URLs to cancellation, ends as Network
  // Other.
  return fail(log::Level::Warn, "[panel] HTTP 未分类错误", FailureKind::Kind::Other);
}

std::string error_chain_text(const http::HttpError& error, std::string_view url) {
  // The platform client reports one error without a chain of causes.
  return redact_http_error(error, url);
}

PanelError handle_redirect(const http::HttpResponse& reply, bool replayable) {
  // A missing Location, or one with bytes outside visible ASCII and tab, becomes empty.
  const std::string location = header_text(reply, "Location").value_or("");
  const std::string_view current = reply.final_url;
  bool looped = is_redirect_loop(current, location);
  // For a request that cannot be replayed, only a 301, 307 or 308 back to the same URL counts as a
  // loop; a 302 from a POST to its own URL falls through to the login and Api checks.
  if (!replayable && reply.status != 301 && reply.status != 307 && reply.status != 308) {
    looped = false;
  }
  log::warn(kTarget, "[panel] 面板返回重定向",
            {{"url", redacted(current)},
             {"status", unsigned{reply.status}},
             {"location", redacted(location)},
             {"looped", looped},
             {"replayable", replayable}});
  // Order: loop first, then a login page, then a replayable redirect as Network Redirect(status),
  // else Api with no text.
  if (looped) return PanelError::network(FailureKind::of(FailureKind::Kind::RedirectLoop));
  if (is_login_redirect(current, location)) return PanelError::auth_failed("");
  if (replayable) return PanelError::network(FailureKind::redirect(reply.status));
  return PanelError::api("");
}

bool is_redirect_loop(std::string_view current_url, std::string_view location) {
  auto target = url::resolve_url(current_url, unicode::trim(location), url::Fragment::Drop);
  if (!target) return false;
  auto current = url::normalize_url(current_url, url::Fragment::Drop);
  return current && *current == *target;
}

bool is_login_redirect(std::string_view current_url, std::string_view location) {
  auto target = url::resolve_url(current_url, unicode::trim(location));
  if (!target) return false;
  if (!is_same_site(current_url, *target)) return false;
  auto target_parts = url::split_url(*target);
  auto current_parts = url::split_url(current_url);
  if (!target_parts || !current_parts) return false;
  const std::string target_path = folded_path(*target_parts);
  // A redirect to the same path is not a login redirect, so a login page that sends back to itself
  // does not count.
  if (target_path == folded_path(*current_parts)) return false;
  return target_path.ends_with("/login");
}

bool is_same_site(std::string_view current_url, std::string_view target_url) {
  auto current = url::split_url(current_url);
  if (!current || current->host.empty()) return false;
  auto target = url::split_url(target_url);
  if (!target || target->host.empty()) return false;
  const std::string host = ascii::lower(current->host);
  const std::string other = ascii::lower(target->host);
  // Only the target may be the sub-domain: from h, api.h passes, but from api.h, h fails, and a
  // dot must precede the shared part, so xh fails from h.
  if (other != host && !other.ends_with("." + host)) return false;
  // An https page may lead only to https; an http page may lead to either.
  if (current->scheme == "https") return target->scheme == "https";
  return true;
}

void record_last_http_error(bool quiet, std::uint16_t status, std::string_view url,
                            std::string_view body) {
  // Nothing is recorded for quiet requests or when no telemetry scope is available.
  if (quiet) return;
  auto telemetry = panel_telemetry();
  if (!telemetry) return;
  // The body preview is cut at 500 characters and left out of the extras when empty.
  const std::string preview = redacted_document_head_chars(body, 500);
  const std::string redacted_url = redacted(url);
  telemetry->set_tag("panel.last_http_status", std::to_string(status));
  telemetry->set_extra("panel.last_error_url", json::Value(redacted_url));
  if (!preview.empty()) telemetry->set_extra("panel.last_error_body", json::Value(preview));
  // Statuses of 500 and above give error breadcrumbs; all others, 3xx and 4xx included, warnings.
  telemetry->add_breadcrumb("panel", "default",
                            fmt::format("HTTP {} {} body={}", status, redacted_url, preview),
                            status >= 500 ? BreadcrumbLevel::Error : BreadcrumbLevel::Warning);
}

bool body_looks_like_json(std::string_view text) {
  const std::string_view start = unicode::trim_start(text);
  // The first-character test spares a full parse of bodies that cannot be an object or array: "[]"
  // is true, a bare "x" string or 42 is false.
  if (start.empty() || (start.front() != '{' && start.front() != '[')) return false;
  return json::parse(unicode::trim(text)).has_value();
}

std::optional<std::string> response_message(const json::Value& value) {
  if (!value.is_object()) return std::nullopt;
  // A string "message" wins; when it is missing or not a string, "msg" is tried.
  if (auto message = as_text(member(value, "message"))) return message;
  return as_text(member(value, "msg"));
}

std::string body_preview(const json::Value& value) {
  constexpr std::size_t kPreviewChars = 300;
  // Four bytes at most a character, and 64 more: a token that the preview
  // cuts is still seen whole enough to be masked.
  constexpr std::size_t kReadBytes = kPreviewChars * 4 + 64;
  // Cut in bytes, here 300 * 4 + 64 = 1264, so the cut may split a character; the lossy conversion
  // repairs it before the preview counts characters.
  const std::string compact = json::dump(value);
  const std::string text =
      unicode::from_utf8_lossy(std::string_view(compact).substr(0, kReadBytes));
  return "head=" + redacted_document_head_chars(text, kPreviewChars);
}

std::optional<std::uint64_t> json_as_u64(const json::Value& value) {
  // Numbers go through as_u64 as they are; only strings are trimmed and parsed here.
  if (value.is_number()) return as_u64(value);
  auto text = as_text(value);
  if (!text) return std::nullopt;
  auto number = parse_decimal(unicode::trim(*text));
  // The negated test also rejects NaN, which fails every comparison.
  if (!number || !(*number >= 0)) return std::nullopt;
  constexpr double kU64Limit = 18446744073709551616.0;  // 2^64
  // Values from 2^64 up clamp to the maximum; below it the cast drops any fraction, so " 12.9"
  // gives 12.
  if (*number >= kU64Limit) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(*number);
}

PanelError not_supported_default(std::string_view method) {
  // The method name is both logged and carried in the returned error.
  log::warn(kTarget, "[panel] 默认实现命中 → NotSupported (该面板未覆盖此方法)",
            {{"method", method}});
  return PanelError::not_supported(std::string(method));
}

std::optional<std::string> header_text(const http::HttpResponse& reply, std::string_view name) {
  auto value = reply.header(name);
  // A value with any other byte is treated as missing, so callers see nullopt for both.
  if (!value || !visible_ascii(*value)) return std::nullopt;
  return value;
}

}  // namespace quelt::panel
