/*
 * Performs one GET for the remote configuration fetcher and classifies the outcome. The result is
 * a request failure, a body over the cap, an HTML page served with status 200, or an answer with
 * any status and a lossily decoded body. Each call builds its own request and HttpClient. The
 * pre-proxy is applied only when the HTTP layer can normalize its URL.
 */
#include "resilience/simple_get.h"

#include <fmt/format.h>

#include <utility>

#include "foundation/redact.h"
#include "platform/http.h"
#include "platform/log.h"
#include "platform/unicode.h"

namespace quelt::resilience {
namespace {

constexpr std::string_view kTarget = "proxy_resilience::client";

}  // namespace

std::expected<SimpleGetAnswer, std::string> simple_get(std::string_view url,
                                                       std::chrono::seconds timeout,
                                                       const std::optional<std::string>& pre_proxy,
                                                       std::stop_token cancel,
                                                       std::size_t max_body_bytes) {
  const std::string shown_url = redact_sensitive(url).str();
  log::info(kTarget, fmt::format("[Resilient] simple_get 开始: url={} timeout={}s pre_proxy={}",
                                 shown_url, timeout.count(),
                                 pre_proxy ? redact_sensitive(*pre_proxy).str() : "none"));

  http::HttpRequest request;
  request.url = std::string(url);
  // The overall timeout is carried in milliseconds, e.g. 30 s becomes 30000 ms, next to the fixed
  // 5-second connect timeout.
  request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
  request.connect_timeout = kSimpleGetConnectTimeout;
  request.max_body_bytes = max_body_bytes;
  request.cancel = std::move(cancel);
  if (pre_proxy) {
    if (auto proxy = http::normalize_proxy_url(*pre_proxy)) {
      request.proxy = std::move(*proxy);
    } else {
      log::warn(kTarget, fmt::format("[Resilient] simple_get 前置代理 URL 无效，回退直连: {}",
                                     redact_sensitive(*pre_proxy).view()));
    }
  }

  http::HttpClient client;
  auto response = client.send(request);
  if (!response) {
    const std::string error = redact_http_error(response.error(), url);
    // Head and body come in one exchange; only a body over the cap is told
    // apart as a failed read.
    if (response.error().kind == http::HttpError::Kind::BodyTooLarge) {
      log::info(kTarget, fmt::format("[Resilient] simple_get 读取响应失败 url={} err={}", shown_url,
                                     error));
      return std::unexpected("读取响应失败: " + error);
    }
    log::info(kTarget,
              fmt::format("[Resilient] simple_get 请求失败 url={} err={}", shown_url, error));
    return std::unexpected("请求失败: " + error);
  }

  SimpleGetAnswer answer{response->status, unicode::from_utf8_lossy(response->body)};
  // Only status 200 is inspected for an HTML page. A 404 or 500 with an HTML body is still
  // returned as an answer for the caller to judge.
  if (answer.status == 200) {
    const std::string_view head = unicode::trim_start(answer.body);
    if (head.starts_with("<!DOCTYPE") || head.starts_with("<html") || head.starts_with("<HTML")) {
      log::warn(kTarget, "[Resilient] simple_get 检测到 CDN 伪 200",
                {{"url", shown_url}, {"body_len", answer.body.size()}});
      return std::unexpected("CDN 伪 200: 返回 HTML 错误页面");
    }
  }
  log::info(kTarget, fmt::format("[Resilient] simple_get 完成: url={} status={} body_len={}",
                                 shown_url, answer.status, answer.body.size()));
  return answer;
}

}  // namespace quelt::resilience
