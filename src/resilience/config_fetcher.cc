/*
 * Downloads the remote configuration by trying sources in a fixed order and stopping at the first
 * body that yields JSON. fetch tries each object-storage URL through try_fetch_url. Only when all
 * of them fail and dns_domain_ is non-empty does it call fetch_via_dns_txt, which asks a DoH
 * resolver for TXT records and runs each URL found through the same try_fetch_url. Per-source
 * failures are only logged, and fetch returns a single summary error. The object keeps nothing but
 * its constructor arguments, so fetch is const and may be repeated.
 */
#include "resilience/config_fetcher.h"

#include <fmt/format.h>

#include <utility>

#include "foundation/redact.h"
#include "platform/http.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/unicode.h"
#include "resilience/config_body.h"
#include "resilience/doh_answer.h"
#include "resilience/simple_get.h"

namespace quelt::resilience {
namespace {

constexpr std::string_view kTarget = "proxy_resilience::config";

}  // namespace

// Nothing is validated here; with an empty URL list fetch goes straight to the DNS step, or fails
// at once when the domain is empty too.
ConfigFetcher::ConfigFetcher(std::vector<std::string> oss_urls, std::string dns_domain,
                             std::string decrypt_key, std::optional<std::string> pre_proxy,
                             ConfigFetcherSettings settings)
    : oss_urls_(std::move(oss_urls)),
      dns_domain_(std::move(dns_domain)),
      decrypt_key_(std::move(decrypt_key)),
      pre_proxy_(std::move(pre_proxy)),
      settings_(std::move(settings)) {}

std::expected<ConfigFetchResult, std::string> ConfigFetcher::fetch(std::stop_token cancel) const {
  const std::size_t n = oss_urls_.size();
  // The pre-proxy is shown redacted and quoted, and the domain is shown as given.
  log::info(kTarget,
            fmt::format("[ConfigFetcher] 启动多源拉取 oss_count={} dns_domain={} pre_proxy={}", n,
                        dns_domain_.empty() ? std::string("(empty)") : dns_domain_,
                        pre_proxy_ ? "Some(" +
                                         json::debug_quote(redact_sensitive(*pre_proxy_).view()) +
                                         ")"
                                   : std::string("None")));
  // i counts from 1 so that the source tag matches the log position: with three URLs, a success on
  // the second yields source "oss_2".
  for (std::size_t i = 1; i <= n; ++i) {
    const std::string& url = oss_urls_[i - 1];
    const std::string shown_url = redact_sensitive(url).str();
    log::info(kTarget, fmt::format("[ConfigFetcher] 尝试 OSS URL [{}/{}]: {}", i, n, shown_url));
    // stop_token copies share one stop state, so a stop request reaches every attempt made in this
    // loop.
    auto config = try_fetch_url(url, cancel);
    if (config) {
      log::info(kTarget, fmt::format("[ConfigFetcher] OSS URL {}/{} 成功 url={} bytes={}", i, n,
                                     shown_url, config->size()));
      return ConfigFetchResult{std::move(*config), fmt::format("oss_{}", i), false};
    }
    log::info(kTarget, fmt::format("[ConfigFetcher] OSS URL {}/{} 失败 url={} 原因={}", i, n,
                                   shown_url, config.error()));
  }

  // An empty domain skips the DNS step entirely; the summary below then shows the domain as "未配置".
  if (!dns_domain_.empty()) {
    log::info(kTarget, fmt::format("[ConfigFetcher] 所有 OSS URL 失败，回退到 DNS TXT 查询 domain={}",
                                   dns_domain_));
    auto config = fetch_via_dns_txt(dns_domain_, cancel);
    if (config) {
      log::info(kTarget, fmt::format("[ConfigFetcher] DNS TXT 成功 source={} bytes={}", "dns_txt",
                                     config->size()));
      return ConfigFetchResult{std::move(*config), "dns_txt", false};
    }
    log::warn(kTarget, "[ConfigFetcher] DNS TXT 失败",
              {{"domain", dns_domain_}, {"error", config.error()}});
  }

  const std::string shown_domain = dns_domain_.empty() ? std::string("未配置") : dns_domain_;
  log::warn(kTarget, "[ConfigFetcher] 所有配置源均失败",
            {{"oss_count", n}, {"dns_domain", shown_domain}});
  // Example: two URLs and no domain give "所有配置源均失败 (OSS: 2 个, DNS: 未配置)".
  return std::unexpected(fmt::format("所有配置源均失败 (OSS: {} 个, DNS: {})", n, shown_domain));
}

std::expected<std::string, std::string> ConfigFetcher::try_fetch_url(const std::string& url,
                                                                     std::stop_token cancel) const {
  // Transport failures and oversize bodies come back as simple_get's own reason and are passed on
  // without logging here.
  auto answer = simple_get(url, kConfigDownloadTimeout, pre_proxy_, std::move(cancel),
                           settings_.max_document_bytes);
  if (!answer) return std::unexpected(std::move(answer.error()));
  const std::string shown_url = redact_sensitive(url).str();
  // Only exactly 200 counts as success: a 204 or 304 fails with "HTTP 204" or "HTTP 304".
  if (answer->status != 200) {
    log::warn(kTarget, "[ConfigFetcher] try_fetch_url 状态非 200",
              {{"url", shown_url}, {"status", static_cast<unsigned>(answer->status)}});
    return std::unexpected(fmt::format("HTTP {}", answer->status));
  }
  // trimmed views answer's body, which stays alive through the try_decrypt call below.
  const std::string_view trimmed = unicode::trim(answer->body);
  if (trimmed.empty()) {
    log::warn(kTarget, "[ConfigFetcher] try_fetch_url 响应为空", {{"url", shown_url}});
    return std::unexpected("响应内容为空");
  }
  log::info(kTarget, fmt::format("[ConfigFetcher] try_fetch_url 拉取成功 url={} bytes={}",
                                 shown_url, answer->body.size()));
  // A body that looks like no known format, or that does not parse, fails with try_decrypt's
  // message.
  return try_decrypt(trimmed);
}

std::expected<std::string, std::string> ConfigFetcher::fetch_via_dns_txt(
    const std::string& domain, std::stop_token cancel) const {
  // Expects doh_resolver without a trailing "/"; otherwise the path gets a double slash.
  const std::string query_url = doh_query_url(settings_.doh_resolver, domain);
  const std::string shown_query = redact_sensitive(query_url).str();
  log::info(kTarget, fmt::format("[ConfigFetcher] DoH 查询 url={}", shown_query));

  http::HttpRequest request;
  request.url = query_url;
  request.headers = {{"Accept", "application/dns-json"}};
  request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kDohTimeout);
  // No separate connect limit: the total bounds connecting too.
  request.connect_timeout = kDohTimeout;
  request.max_body_bytes = kDohMaxBodyBytes;
  request.cancel = cancel;
  // An unusable pre-proxy URL does not fail the query: it is logged and the request goes out
  // directly.
  if (pre_proxy_) {
    if (auto proxy = http::normalize_proxy_url(*pre_proxy_)) {
      request.proxy = std::move(*proxy);
    } else {
      log::warn(kTarget, "[ConfigFetcher] DoH 前置代理 URL 无效，回退直连",
                {{"url", redact_sensitive(*pre_proxy_).view()},
                 {"error", proxy.error().message}});
    }
  }

  // A fresh client is made for each lookup, so no connection outlives this call.
  http::HttpClient client;
  auto response = client.send(request);
  if (!response) {
    // The error text is redacted against the query URL before it is logged or returned.
    const std::string error = redact_http_error(response.error(), query_url);
    // An answer over the cap is a body that could not be read as JSON.
    if (response.error().kind == http::HttpError::Kind::BodyTooLarge) {
      log::warn(kTarget, "[ConfigFetcher] DoH 响应解析失败", {{"url", shown_query}, {"error", error}});
      return std::unexpected("DoH 响应解析失败: " + error);
    }
    log::warn(kTarget, "[ConfigFetcher] DoH 查询失败", {{"url", shown_query}, {"error", error}});
    return std::unexpected("DoH 查询失败: " + error);
  }

  auto urls = config_urls_from_doh_answer(response->body);
  if (!urls) {
    // A body that does not parse is reported as a parse failure; a missing or non-array "Answer"
    // is reported as having no records, and the error detail is dropped.
    if (urls.error().kind == DohAnswerError::Kind::NotJson) {
      log::warn(kTarget, "[ConfigFetcher] DoH 响应解析失败",
                {{"url", shown_query}, {"error", urls.error().detail}});
      return std::unexpected("DoH 响应解析失败: " + urls.error().detail);
    }
    log::warn(kTarget, "[ConfigFetcher] DoH Answer 缺失", {{"url", shown_query}});
    return std::unexpected("DNS 无 Answer 记录");
  }
  // An answer with no usable TXT entries gives an empty list and ends at the final error below.
  for (const std::string& url : *urls) {
    const std::string shown_url = redact_sensitive(url).str();
    log::info(kTarget, fmt::format("[ConfigFetcher] DNS TXT 解析到 URL: {}", shown_url));
    // Each URL found is downloaded with the configuration timeout and size cap, not the DoH
    // limits.
    auto config = try_fetch_url(url, cancel);
    if (config) {
      log::info(kTarget, fmt::format("[ConfigFetcher] DNS TXT 子 URL 成功 url={} bytes={}",
                                     shown_url, config->size()));
      return config;
    }
    log::warn(kTarget, "[ConfigFetcher] DNS TXT 子 URL 拉取失败",
              {{"url", shown_url}, {"error", config.error()}});
  }
  return std::unexpected("DNS TXT 未找到有效的配置 URL");
}

}  // namespace quelt::resilience
