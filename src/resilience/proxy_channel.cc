/*
 * Fetches one subscription URL through the local HTTP proxy and turns the body into nodes. A
 * client for the proxy address comes from the shared client cache, and the request carries the
 * User-Agent first, then the extra headers. The response is checked in a fixed order: request
 * error, status, HTML page, blank body, parse, node count. Request, status and HTML failures are
 * of kind Network; the later ones carry a body kind.
 */
#include "resilience/proxy_channel.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "foundation/redact.h"
#include "platform/log.h"
#include "platform/unicode.h"
#include "resilience/resilient_sub.h"
#include "subscription/header_info.h"
#include "subscription/subscription_parser.h"

namespace quelt::resilience {
namespace {

constexpr std::string_view kTarget = "proxy_resilience::subscription";

}  // namespace

using subscription::SubscriptionError;

std::expected<subscription::SubscriptionFetchResult, SubscriptionError> fetch_via_proxy(
    subscription::FetchClientCache& clients, std::string_view url, std::string_view user_agent,
    std::span<const http::HttpHeader> extra_headers, std::uint16_t port, std::stop_token cancel) {
  const std::string shown_url = redact_sensitive(url).str();
  auto client = clients.get(fmt::format("http://127.0.0.1:{}", port), std::nullopt);
  if (!client) {
    return std::unexpected(SubscriptionError::network("代理 HTTP 客户端创建失败: " +
                                                      redact_http_error(client.error())));
  }

  std::vector<http::HttpHeader> headers;
  // One slot for the optional User-Agent plus the extra headers, so two extra headers reserve
  // three.
  headers.reserve(extra_headers.size() + 1);
  if (!user_agent.empty()) headers.push_back({"User-Agent", std::string(user_agent)});
  headers.insert(headers.end(), extra_headers.begin(), extra_headers.end());

  // A body over kProxyChannelMaxBodyBytes comes back from the HTTP layer as a BodyTooLarge error
  // instead of a response.
  auto response = (*client)->get(std::string(url), std::move(headers), kProxyChannelMaxBodyBytes,
                                 std::move(cancel));
  if (!response) {
    const std::string error = redact_http_error(response.error(), url);
    // The HTTP layer reads head and body in one exchange; only a body over
    // the cap is told apart as a failed read.
    if (response.error().kind == http::HttpError::Kind::BodyTooLarge) {
      return std::unexpected(SubscriptionError::network("读取响应失败: " + error));
    }
    return std::unexpected(SubscriptionError::network("代理请求失败: " + error));
  }
  // Any status outside 200 to 299 fails before the body is looked at; a 404 yields the status
  // text.
  if (response->status < 200 || response->status > 299) {
    return std::unexpected(
        SubscriptionError::network("HTTP " + http::status_text(response->status)));
  }

  std::optional<subscription::SubscriptionHeaderInfo> header_info =
      subscription::read_header_info(*response);
  // Header info is read before the body is converted, and the raw bytes are cleared so only the
  // converted copy is held during parsing.
  const std::string body = unicode::from_utf8_lossy(response->body);
  response->body.clear();
  log::info(kTarget,
            fmt::format("[ResilientSub] proxy 通道下载完成 url={} bytes={}", shown_url, body.size()));

  const std::string_view head = unicode::trim_start(body);
  if (head.starts_with("<!DOCTYPE") || head.starts_with("<html")) {
    log::warn(kTarget, "[ResilientSub] proxy 通道遇到 CDN 伪 200",
              {{"url", shown_url}, {"bytes", body.size()}});
    return std::unexpected(SubscriptionError::network("CDN 伪 200: 返回 HTML 错误页面"));
  }
  // A body of blanks only is refused as invalid format rather than network, because a body was
  // read.
  if (unicode::trim(body).empty()) {
    log::warn(kTarget, "[ResilientSub] proxy 通道返回空响应", {{"url", shown_url}});
    return std::unexpected(SubscriptionError::invalid_format("订阅内容为空"));
  }

  auto nodes = subscription::SubscriptionParser::parse(body);
  if (!nodes) {
    log::warn(kTarget, "[ResilientSub] proxy 通道节点解析失败",
              {{"url", shown_url}, {"bytes", body.size()}, {"error", nodes.error().text()}});
    // The parser's kind is kept and no transport is set, so the caller sees a refused body, not an
    // unanswered request.
    return std::unexpected(SubscriptionError{
        nodes.error().kind, "节点解析失败: " + nodes.error().text(), std::nullopt});
  }
  log::info(kTarget, fmt::format("[ResilientSub] proxy 通道解析成功 url={} nodes={} bytes={}",
                                 shown_url, nodes->size(), body.size()));

  subscription::SubscriptionFetchResult fetched;
  fetched.nodes_json = subscription::nodes_to_json(*nodes);
  fetched.node_count = static_cast<std::uint32_t>(nodes->size());
  fetched.header_info = std::move(header_info);
  // A parse with zero nodes still fails here, through the same check the direct channel uses.
  auto valid = validate_result(fetched.nodes_json.size(), fetched.node_count);
  if (!valid) return std::unexpected(SubscriptionError::invalid_format(std::move(valid.error())));
  return fetched;
}

}  // namespace quelt::resilience
