/*
 * Runs one blocking GET for a caller and returns the answer as JSON text. The timeout, user agent
 * and extra headers are resolved first, then the request is built, going through the pre-proxy
 * when its URL normalizes. The send runs on the core runtime through block_on, and the runtime's
 * stop token becomes the request's cancel signal. A transport failure, a body over the limit or a
 * failed block_on all become one reason string, which is redacted, logged and wrapped in a
 * net_error; any HTTP status becomes the status/headers/body document.
 */
#include "core/fetch/simple_http_get.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "core/fetch/header_pairs_json.h"
#include "core/fetch/pre_proxy_url.h"
#include "core/quelt_core.h"
#include "foundation/redact.h"
#include "foundation/user_agent.h"
#include "platform/ascii_text.h"
#include "platform/http.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/unicode.h"

namespace quelt {
namespace {

constexpr std::string_view kTarget = "proxy_ffi::quelt_core::resilience";

// An empty value passes. Any byte other than tab or 0x20–0x7E rejects the whole value, whether the
// plain char is signed or not, because a byte of 0x80 or above falls outside the range either way;
// this includes line breaks and other control bytes.
bool is_visible_ascii_or_tab(std::string_view value) {
  return std::all_of(value.begin(), value.end(),
                     [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

// ["X-A", "X-B"]: header values can carry credentials, names do not.
std::string header_names(const std::vector<http::HttpHeader>& headers) {
  std::string out = "[";
  for (std::size_t i = 0; i < headers.size(); ++i) {
    if (i > 0) out += ", ";
    out += json::debug_quote(headers[i].name);
  }
  return out + "]";
}

// Names are lower-cased, so "Set-Cookie" and "set-cookie" share one key and a later passing value
// overwrites an earlier one. A header whose value fails the check is dropped rather than escaped.
json::Value answer_document(http::HttpResponse& response) {
  json::Value headers = json::Value::object();
  for (const http::HttpHeader& header : response.headers) {
    if (is_visible_ascii_or_tab(header.value)) headers[ascii::lower(header.name)] = header.value;
  }
  json::Value document = json::Value::object();
  // Lossy decoding turns invalid sequences into U+FFFD, so a binary or mis-encoded body still ends
  // up as a valid UTF-8 string.
  document["body"] = unicode::from_utf8_lossy(response.body);
  document["headers"] = std::move(headers);
  document["status"] = response.status;
  return document;
}

}  // namespace

std::expected<std::string, CoreError> simple_http_get(QueltCore& core, std::string_view url,
                                                      std::uint64_t timeout_secs,
                                                      std::string_view user_agent,
                                                      std::string_view headers_json,
                                                      std::size_t max_body_bytes) {
  // A value of 0 selects the 15-second default. Other values are capped at 2^30 seconds before the
  // signed cast, so the later conversion to milliseconds stays in range: for example, 30 gives 30
  // s, and UINT64_MAX gives 1073741824 s.
  const std::chrono::seconds timeout = timeout_secs == 0
                                           ? kSimpleHttpGetDefaultTimeout
                                           : std::chrono::seconds(static_cast<std::int64_t>(
                                                 std::min<std::uint64_t>(timeout_secs, 1u << 30)));
  // Only an empty or whitespace-only agent falls back. A non-blank one is sent untrimmed, so " X/1
  // " goes out with its spaces.
  const std::string ua = unicode::trim(user_agent).empty() ? effective_user_agent(core.identity)
                                                           : std::string(user_agent);
  std::vector<http::HttpHeader> extra = header_pairs_from_json(headers_json);
  // The log shows the resolved timeout rather than the raw argument, so an argument of 0 is logged
  // as 15s.
  log::info(kTarget, fmt::format("[simple_http_get] GET url={} timeout={}s ua={} headers={}",
                                 redact_sensitive(url).view(), timeout.count(), ua,
                                 header_names(extra)));

  http::HttpRequest request;
  request.url = std::string(url);
  request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
  request.connect_timeout = kSimpleHttpGetConnectTimeout;
  request.max_body_bytes = max_body_bytes;
  // User-Agent goes first and the extra headers follow in their JSON order. An extra "User-Agent"
  // pair is not filtered out; it is appended after this one.
  request.headers.push_back({"User-Agent", ua});
  for (http::HttpHeader& header : extra) request.headers.push_back(std::move(header));
  // With no pre-proxy URL, the request stays direct.
  if (std::optional<std::string> pre_proxy = get_pre_proxy_url(core)) {
    // A URL the HTTP layer cannot use as a proxy means a direct request.
    if (auto proxy = http::normalize_proxy_url(*pre_proxy)) request.proxy = std::move(*proxy);
  }

  // Storing block_on's stop token in request.cancel lets a runtime stop abort the send. A new
  // client is created for each call.
  auto outcome = core.runtime().block_on(
      [&request](std::stop_token stop) -> std::expected<json::Value, std::string> {
        request.cancel = std::move(stop);
        http::HttpClient client;
        auto response = client.send(request);
        if (!response) {
          const std::string error = redact_http_error(response.error(), request.url);
          // A body over max_body_bytes is reported as a read failure and anything else as a
          // request failure. Both carry the error text with the request URL redacted.
          if (response.error().kind == http::HttpError::Kind::BodyTooLarge) {
            return std::unexpected("读取响应失败: " + error);
          }
          return std::unexpected("请求失败: " + error);
        }
        return answer_document(*response);
      });
  // A failure of block_on itself is turned into the same string form as a send failure, so the
  // single check below handles both.
  std::expected<json::Value, std::string> answer =
      outcome ? std::move(*outcome) : std::unexpected(outcome.error().message());

  if (!answer) {
    // The reason has e-mails and URLs redacted again before it is logged and wrapped in the
    // returned error.
    const std::string reason = redact_emails_and_urls(answer.error()).str();
    log::warn(kTarget, fmt::format("[simple_http_get] 失败: {}", reason));
    return std::unexpected(CoreError::internal("net_error", "HTTP GET 失败: " + reason));
  }
  // Status and body size are read back from the finished document, so the logged size is that of
  // the decoded body; it can differ from the raw byte count when U+FFFD replaced invalid bytes.
  log::info(kTarget, fmt::format("[simple_http_get] 完成 status={} body={}b",
                                 (*answer)["status"].get<unsigned>(),
                                 (*answer)["body"].get_ref<const std::string&>().size()));
  return json::dump(*answer);
}

}  // namespace quelt
