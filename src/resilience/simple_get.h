#pragma once
// The GET of the remote configuration fetcher: one request with a fresh
// HTTP client (no pooled connections, no User-Agent, certificates checked),
// through the pre-proxy when the HTTP layer accepts its URL and directly
// otherwise. Logs under target "proxy_resilience::client" with the tag
// "[Resilient]"; URLs and client errors are redacted.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace quelt::resilience {

inline constexpr std::chrono::seconds kSimpleGetConnectTimeout{5};
// A body larger than this is a failed body read.
inline constexpr std::size_t kSimpleGetMaxBodyBytes = 16 * 1024 * 1024;

struct SimpleGetAnswer {
  std::uint16_t status = 0;
  std::string body;  // UTF-8, invalid sequences replaced by U+FFFD
};

// Any status is an answer, except a status-200 body that starts (after
// blanks) with "<!DOCTYPE", "<html" or "<HTML". Reasons:
// "请求失败: …", "读取响应失败: …",
// "CDN 伪 200: 返回 HTML 错误页面". A stop request on `cancel` abandons the
// request ("请求失败: …"). A body over `max_body_bytes` is refused while it
// arrives ("读取响应失败: …").
[[nodiscard]] std::expected<SimpleGetAnswer, std::string> simple_get(
    std::string_view url, std::chrono::seconds timeout, const std::optional<std::string>& pre_proxy,
    std::stop_token cancel = {}, std::size_t max_body_bytes = kSimpleGetMaxBodyBytes);

}  // namespace quelt::resilience
