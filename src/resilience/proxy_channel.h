#pragma once
// The proxy channel of the main subscription download: one GET of a
// candidate URL through the local HTTP proxy at 127.0.0.1:{port} (the
// running engine's mixed port), read and parsed here rather than by the
// subscription fetcher, so that the User-Agent goes out exactly as given.

#include <cstdint>
#include <expected>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/http.h"
#include "subscription/fetch_client.h"
#include "subscription/subscription_fetcher.h"

namespace quelt::resilience {

// Downloads `url` through the proxy with `user_agent` (only when not empty)
// and then `extra_headers`. The nodes when the body parses to at least one;
// otherwise the reason as the error's message, of kind Network when no
// subscription body was read: "代理 HTTP 客户端创建失败: …", "代理请求失败: …",
// "HTTP 404 Not Found", "读取响应失败: …" (also a body over the cap),
// "CDN 伪 200: 返回 HTML 错误页面"; else of the body's kind: "订阅内容为空",
// "节点解析失败: …", "订阅内容未解析出任何节点".
[[nodiscard]] std::expected<subscription::SubscriptionFetchResult, subscription::SubscriptionError>
fetch_via_proxy(subscription::FetchClientCache& clients, std::string_view url,
                std::string_view user_agent, std::span<const http::HttpHeader> extra_headers,
                std::uint16_t port, std::stop_token cancel = {});

}  // namespace quelt::resilience
