/*
 * Downloads a subscription and turns its body into node JSON. fetch gets a client through
 * fetch_client, widens the User-Agent with subscription_user_agent and sends one GET, then checks
 * in order the transport result, the status, the header facts, a blank body and an HTML page
 * before handing the text to SubscriptionParser::parse; nodes_to_json writes the final array. Each
 * failing step ends the fetch with a SubscriptionError and a log line that shows URLs only in
 * redacted form.
 */
#include "subscription/subscription_fetcher.h"

#include <fmt/format.h>

#include <utility>

#include "foundation/redact.h"
#include "platform/ascii_text.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/runtime.h"
#include "platform/unicode.h"
#include "subscription/reader_log.h"
#include "subscription/subscription_parser.h"

namespace quelt::subscription {
namespace {

constexpr std::string_view kTarget = "proxy_subscription::fetcher";

// The client for the download: through the proxy when one can be built for
// it, else direct.
std::expected<std::shared_ptr<FetchClient>, SubscriptionError> fetch_client(
    FetchClientCache& clients, std::string_view url, const std::optional<std::string>& proxy_url,
    std::optional<std::chrono::seconds> connect_timeout) {
  // A proxy client that cannot be built only costs a WARN line and falls back to direct; only a
  // failed direct client ends the fetch with a Network error.
  if (proxy_url) {
    auto proxied = clients.get(proxy_url, connect_timeout);
    // Redacted before any log line, so the lines below show the proxy only in this form.
    const std::string shown = redact_sensitive(*proxy_url).str();
    if (proxied) {
      log::info(kTarget, fmt::format("[SubscriptionFetcher] 通过代理拉取: {}", shown));
      return *proxied;
    }
    log::warn(kTarget, "[SubscriptionFetcher] 代理客户端构造失败（回退直连）",
              {{"url", shown}, {"error", redact_http_error(proxied.error())}});
  }
  auto direct = clients.get(std::nullopt, connect_timeout);
  if (direct) return *direct;
  const std::string error = redact_http_error(direct.error(), url);
  log::error(kTarget, "[SubscriptionFetcher] HTTP client 构造失败",
             {{"url", redact_sensitive(url).view()}, {"error", error}});
  return std::unexpected(SubscriptionError::network("HTTP client 创建失败: " + error));
}

}  // namespace

std::string subscription_user_agent(std::string_view given) {
  // Matching is on the lowercase copy: "ClashX" stays unchanged, while "v2rayN/6" becomes
  // "clash.meta/1.0 v2rayN/6 like ClashMeta".
  const std::string lower = ascii::lower(given);
  if (lower.find("clash") != std::string::npos || lower.find("sing-box") != std::string::npos ||
      lower.find("meta") != std::string::npos) {
    return std::string(given);
  }
  if (given.empty()) return "clash.meta/1.0";
  return fmt::format("clash.meta/1.0 {} like ClashMeta", given);
}

std::string nodes_to_json(std::span<const node::StandardNode> nodes) {
  std::string out = "[";
  // A comma goes before every node but the first, and each node appends its own JSON to `out`.
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (i > 0) out += ',';
    nodes[i].serialize(out);
  }
  out += ']';
  return out;
}

std::expected<SubscriptionFetchResult, SubscriptionError> SubscriptionFetcher::fetch(
    std::string_view url, std::string_view user_agent,
    std::span<const http::HttpHeader> extra_headers, const std::optional<std::string>& proxy_url,
    std::optional<std::chrono::seconds> connect_timeout, std::stop_token cancel) const {
  const auto start = std::chrono::steady_clock::now();
  const std::string shown_url = redact_sensitive(url).str();
  // The proxy is shown as Some("…") with the redacted URL quoted, or None.
  const std::string shown_proxy =
      proxy_url ? "Some(" + json::debug_quote(redact_sensitive(*proxy_url).view()) + ")" : "None";
  log::info(kTarget, fmt::format("[SubscriptionFetcher] 开始拉取 url={} ua={} proxy={} "
                                 "extra_headers={}",
                                 shown_url, user_agent, shown_proxy, extra_headers.size()));
  // Header values are left out of the log; only the names are written.
  for (const http::HttpHeader& header : extra_headers) {
    log::info(kTarget, fmt::format("[SubscriptionFetcher] 请求头 {}", header.name));
  }

  auto client = fetch_client(clients_, url, proxy_url, connect_timeout);
  if (!client) return std::unexpected(std::move(client.error()));

  const std::string agent = subscription_user_agent(user_agent);
  // Logged only when the User-Agent was actually widened.
  if (agent != user_agent) {
    log::info(kTarget, fmt::format("[SubscriptionFetcher] 订阅 UA 增补 clash 家族标识: {} -> {}",
                                   user_agent, agent));
  }
  std::vector<http::HttpHeader> headers;
  headers.reserve(extra_headers.size() + 1);
  // The User-Agent goes first, then the extra headers in the order given.
  headers.push_back({"User-Agent", agent});
  headers.insert(headers.end(), extra_headers.begin(), extra_headers.end());

  // The HTTP layer reads the head and the body in one exchange, so a body
  // that breaks off or times out is reported here as well.
  auto response =
      (*client)->get(std::string(url), std::move(headers), max_body_bytes_, std::move(cancel));
  if (!response) {
    const std::string error = redact_http_error(response.error(), url);
    // A body over the cap is the only failure kept as a plain Network error; every other failure
    // becomes no_answer with a TransportFailure from transport_failure_of.
    if (response.error().kind == http::HttpError::Kind::BodyTooLarge) {
      log::info(kTarget, fmt::format("[SubscriptionFetcher] 读取响应 body 失败 url={}: {}",
                                     shown_url, error));
      return std::unexpected(SubscriptionError::network("读取响应失败: " + error));
    }
    log::info(kTarget, fmt::format("[SubscriptionFetcher] 请求失败 url={}: {}", shown_url, error));
    return std::unexpected(SubscriptionError::no_answer(
        "请求失败: " + error, transport_failure_of(response.error(), url)));
  }

  const std::string final_url = redact_sensitive(response->final_url).str();
  log::info(kTarget, fmt::format("[SubscriptionFetcher] HTTP {} 完成 url={} duration={}ms",
                                 response->status, final_url, runtime::elapsed_ms(start)));
  // The status checked is that of the final answer; `final_url` is used in the log lines from here
  // on.
  if (response->status < 200 || response->status > 299) {
    const std::string status = http::status_text(response->status);
    log::info(kTarget,
              fmt::format("[SubscriptionFetcher] HTTP 非成功 status={} url={}", status, final_url));
    return std::unexpected(SubscriptionError::network("HTTP " + status));
  }

  // Only lengths and presence flags of the title and URLs are logged, never their text.
  std::optional<SubscriptionHeaderInfo> header_info = read_header_info(*response);
  if (header_info) {
    log::info(
        kTarget,
        fmt::format("[SubscriptionFetcher] header upload={} download={} total={} expire={} "
                    "title_len={} update_h={} support={} web={}",
                    header_info->upload, header_info->download, header_info->total,
                    header_info->expire, header_info->profile_title.size(),
                    header_info->profile_update_interval_hours, !header_info->support_url.empty(),
                    !header_info->profile_web_page_url.empty()));
  }

  // Invalid UTF-8 bytes are replaced so the parser always gets text; the raw body is cleared
  // afterwards to drop the second copy.
  const std::string body = unicode::from_utf8_lossy(response->body);
  response->body.clear();
  log::info(kTarget, fmt::format("[SubscriptionFetcher] body_len={}b", body.size()));

  // A body of only whitespace counts as empty.
  if (unicode::trim(body).empty()) {
    log::warn(kTarget, "[SubscriptionFetcher] 内容为空", {{"url", final_url}});
    return std::unexpected(SubscriptionError::invalid_format("订阅内容为空"));
  }
  const std::string_view head = unicode::trim_start(body);
  // The check runs after leading whitespace is removed and is case-sensitive, so "<HTML" is not
  // caught here.
  if (head.starts_with("<!DOCTYPE") || head.starts_with("<html")) {
    log::warn(kTarget, "[SubscriptionFetcher] CDN HTML 错误页",
              {{"url", final_url}, {"body_head", redacted_document_head(head, 200)}});
    return std::unexpected(SubscriptionError::network("CDN 返回 HTML 错误页面"));
  }

  auto nodes = SubscriptionParser::parse(body);
  if (!nodes) {
    log::error(kTarget, "[SubscriptionFetcher] 解析失败",
               {{"url", final_url}, {"body_len", body.size()}, {"error", nodes.error().text()}});
    // The parser's error is passed on unchanged.
    return std::unexpected(std::move(nodes.error()));
  }

  SubscriptionFetchResult result;
  result.nodes_json = nodes_to_json(*nodes);
  // The count is narrowed to 32 bits for the result.
  result.node_count = static_cast<std::uint32_t>(nodes->size());
  result.header_info = std::move(header_info);
  log::info(kTarget, fmt::format("[SubscriptionFetcher] 拉取完成 url={} {} 个节点 总耗时={}ms",
                                 final_url, result.node_count, runtime::elapsed_ms(start)));
  return result;
}

}  // namespace quelt::subscription
