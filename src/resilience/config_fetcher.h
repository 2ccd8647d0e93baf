#pragma once
// The download of the application's remote configuration document: the
// object-storage URLs in order, then, when every one failed and a DNS domain
// is set, the configuration URLs named by the domain's TXT records, looked up
// over DNS-over-HTTPS (JSON answers). Every request goes through the
// pre-proxy when the HTTP layer accepts its URL, directly otherwise. A body
// may be plain JSON, Base64 of JSON or the at-rest ciphertext (try_decrypt).
//
// No state survives a fetch: no cache, no pooled connections. Logs under
// target "proxy_resilience::config" with the tag "[ConfigFetcher]"; URLs are
// redacted, the domain is shown as given.

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "resilience/simple_get.h"

namespace quelt::resilience {

// A public resolver that serves the JSON answer format at "/dns-query".
inline constexpr std::string_view kDefaultDohResolver = "https://cloudflare-dns.com";
inline constexpr std::chrono::seconds kConfigDownloadTimeout{8};
inline constexpr std::chrono::seconds kDohTimeout{5};
// A resolver answer larger than this is a failed query.
inline constexpr std::size_t kDohMaxBodyBytes = 1024 * 1024;

struct ConfigFetchResult {
  std::string config_json;  // parses as JSON
  std::string source;       // "oss_{1-based index}" or "dns_txt"
  bool from_cache = false;  // always false: there is no cache
};

struct ConfigFetcherSettings {
  // Where TXT lookups go: scheme and host (and port), no trailing "/".
  std::string doh_resolver{kDefaultDohResolver};
  // A configuration download larger than this fails while it arrives.
  std::size_t max_document_bytes = kSimpleGetMaxBodyBytes;
};

class ConfigFetcher {
 public:
  ConfigFetcher(std::vector<std::string> oss_urls, std::string dns_domain, std::string decrypt_key,
                std::optional<std::string> pre_proxy, ConfigFetcherSettings settings = {});

  // The first source that yields JSON, or
  // "所有配置源均失败 (OSS: {n} 个, DNS: {domain or 未配置})". Per-source
  // reasons reach only the log. A stop request on `cancel` abandons the
  // request in flight (the fetch then fails).
  [[nodiscard]] std::expected<ConfigFetchResult, std::string> fetch(
      std::stop_token cancel = {}) const;

  // One configuration download: status exactly 200, a body not blank, then
  // try_decrypt. Reasons "HTTP {status}", "响应内容为空" and simple_get's.
  [[nodiscard]] std::expected<std::string, std::string> try_fetch_url(
      const std::string& url, std::stop_token cancel = {}) const;

  // The DNS step for `domain`. Reasons "DoH 查询失败: …", "DoH 响应解析失败: …",
  // "DNS 无 Answer 记录", "DNS TXT 未找到有效的配置 URL".
  [[nodiscard]] std::expected<std::string, std::string> fetch_via_dns_txt(
      const std::string& domain, std::stop_token cancel = {}) const;

  // The caller's key, carried along unread.
  const std::string& decrypt_key() const { return decrypt_key_; }

 private:
  std::vector<std::string> oss_urls_;
  std::string dns_domain_;  // empty: no DNS step
  // Carried for the caller; no step reads it (decryption uses the storage key).
  std::string decrypt_key_;
  std::optional<std::string> pre_proxy_;
  ConfigFetcherSettings settings_;
};

}  // namespace quelt::resilience
