#pragma once
// The download of one subscription URL: a GET with a Clash-family
// User-Agent through a cached client, the provider's usage headers, and the
// body parsed into nodes.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "node/standard_node.h"
#include "platform/http.h"
#include "subscription/fetch_client.h"
#include "subscription/header_info.h"
#include "subscription/subscription_error.h"

namespace quelt::subscription {

struct SubscriptionFetchResult {
  std::string nodes_json;  // the nodes as a compact JSON array (node JSON form)
  std::uint32_t node_count = 0;
  std::optional<SubscriptionHeaderInfo> header_info;  // none when the provider sent no facts
};

// The User-Agent a subscription request carries, from the one configured:
// unchanged when it names a Clash-family client ("clash", "sing-box" or
// "meta" anywhere, ASCII case ignored); "clash.meta/1.0" when it is empty;
// otherwise "clash.meta/1.0 {given} like ClashMeta", so that providers that
// choose the document format by User-Agent send one we read.
[[nodiscard]] std::string subscription_user_agent(std::string_view given);

// "[" + each node's compact JSON, comma separated, + "]"; "[]" for none.
[[nodiscard]] std::string nodes_to_json(std::span<const node::StandardNode> nodes);

// A subscription body larger than this is refused: far above any real one.
inline constexpr std::size_t kMaxSubscriptionBodyBytes = 32 * 1024 * 1024;

// Downloads subscriptions through clients of a FetchClientCache (by default
// the process-wide one). Thread-safe: any number of fetches may run at once.
class SubscriptionFetcher {
 public:
  // `clients` is borrowed and must outlive the fetcher. A body of more than
  // `max_body_bytes` is a failed body read.
  explicit SubscriptionFetcher(FetchClientCache& clients = process_fetch_client_cache(),
                               std::size_t max_body_bytes = kMaxSubscriptionBodyBytes)
      : clients_(clients), max_body_bytes_(max_body_bytes) {}

  // Downloads `url` and parses its body. Blocks the calling task until the
  // answer is read; a stop request on `cancel` abandons the request (the
  // result is then a Network error). `extra_headers` follow the User-Agent
  // in order; only their names are logged. With `proxy_url` the request
  // goes through that proxy, or directly (after a WARN line) when no client
  // can be built for it; never through a proxy from the environment.
  //
  // Failures (display texts):
  //   Network        "HTTP client 创建失败: …", "请求失败: …" (no answer,
  //                  also a body cut off or timed out), "读取响应失败: …"
  //                  (a body over the cap; nothing of it is kept),
  //                  "HTTP 403 Forbidden"
  //                  (any status outside 200-299, with its reason phrase or
  //                  "<unknown status code>"), "CDN 返回 HTML 错误页面"
  //                  (a body starting with "<!DOCTYPE" or "<html")
  //   InvalidFormat  "订阅内容为空" (a blank body)
  //   and the parser's own errors unchanged.
  // Every URL and client error in logs and messages is redacted.
  [[nodiscard]] std::expected<SubscriptionFetchResult, SubscriptionError> fetch(
      std::string_view url, std::string_view user_agent,
      std::span<const http::HttpHeader> extra_headers, const std::optional<std::string>& proxy_url,
      std::optional<std::chrono::seconds> connect_timeout, std::stop_token cancel = {}) const;

 private:
  FetchClientCache& clients_;
  const std::size_t max_body_bytes_;
};

}  // namespace quelt::subscription
