/*
 * Fetches a remote sub-configuration document. fetch_remote_source tries the URL through
 * body_from_url, which consults the per-user cache for a fresh copy and then a recent-failure
 * marker before calling fetch_through_route. That function tries the published pre-proxy and
 * retries directly when the failure may lie with the proxy. A failed or blank URL result falls
 * back to a DNS TXT lookup. Any body found goes through decode_remote_document. Cancellation is
 * checked after each blocking step, so a cancelled call returns none before the cache is written.
 */
#include "core/sources/remote_source.h"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "core/quelt_core.h"
#include "core/sources/remote_source_cache.h"
#include "foundation/named_lock.h"
#include "foundation/process_slots.h"
#include "foundation/redact.h"
#include "foundation/storage_crypto.h"
#include "foundation/user_agent.h"
#include "platform/http.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/unicode.h"

namespace quelt {
namespace {

constexpr std::string_view kTarget = "proxy_ffi::quelt_core::remote_source";
constexpr std::chrono::seconds kRemoteAttemptTimeout{3};

std::string redacted_source_url(std::string_view url) { return redact_sensitive(url).str(); }

// Any 2xx status counts as success, not just 200.
bool is_success_status(std::uint16_t status) { return status >= 200 && status <= 299; }

// A failure worth a direct retry: the pre-proxy itself may be what failed.
bool pre_proxy_may_be_at_fault(std::uint16_t status) {
  // Status 0 means no answer or an unreadable body, and a 5xx may come from the proxy itself. Both
  // are worth a direct try. A 4xx is the target's own answer.
  return status == 0 || (status >= 500 && status <= 599);
}

// The published pre-proxy URL, when the HTTP client takes it as a proxy.
std::optional<std::string> usable_pre_proxy() {
  // The slot is read once, and its lock is released at the end of this statement.
  std::optional<std::string> published = *pre_proxy_url_slot().lock_plain();
  if (!published) return std::nullopt;
  // A published URL the HTTP client cannot normalise is treated as no proxy, so only the direct
  // attempt is made.
  auto normalized = http::normalize_proxy_url(*published);
  if (!normalized) return std::nullopt;
  return std::move(*normalized);
}

std::expected<std::string, std::uint16_t> fetch_through_route(const std::string& url,
                                                              const std::string& url_log,
                                                              std::stop_token cancel) {
  const std::optional<std::string> proxy = usable_pre_proxy();
  auto fetched = remote_source_http_get(url, proxy, cancel);
  // The first result stands when it succeeded, was already direct, failed in a way the proxy did
  // not cause, or was cancelled. A 502 through the proxy gets a direct retry. A 404 is returned as
  // it is.
  if (fetched || !proxy || !pre_proxy_may_be_at_fault(fetched.error()) || cancel.stop_requested()) {
    return fetched;
  }
  log::info(kTarget, fmt::format("[remote_source] 经前置代理拉取失败,改直连重试 {}", url_log));
  return remote_source_http_get(url, std::nullopt, cancel);
}

// The body the URL gives: from the cache, a request, or a stale cached copy
// after a failure. None when there is none or the call was cancelled.
std::optional<std::string> body_from_url(const RemoteSourceRef& source,
                                         const RemoteSourceOptions& options) {
  const std::string url_log = redacted_source_url(source.url);
  // When the directory cannot be opened or is not private, cache is none and every cache step
  // below is skipped.
  const auto cache =
      RemoteSourceCache::open(options.cache_owner.value_or(process::effective_uid()));
  // The stale copy is read once and serves three cases: a fresh hit, the negative-cache fallback
  // and the fallback after a failed fetch.
  const auto stale = cache ? cache->stale_body(source.url) : std::nullopt;
  // An age of exactly kRemoteCacheFreshSecs still counts as fresh.
  if (stale && stale->age_secs <= kRemoteCacheFreshSecs) {
    log::debug(kTarget, fmt::format("[remote_source] HTTP 命中本地缓存 {} (TTL={}s)", url_log,
                                    kRemoteCacheFreshSecs));
    return stale->text;
  }
  // A failure recorded within kRemoteFailureTtlSecs skips the network entirely, even when there is
  // no copy to fall back on.
  if (cache && cache->recently_failed(source.url)) {
    if (stale) {
      log::info(kTarget, fmt::format("[remote_source] HTTP 命中负向缓存,回用过期正文 {} age={}s",
                                     url_log, stale->age_secs));
      return stale->text;
    }
    log::info(kTarget, fmt::format("[remote_source] HTTP 命中负向缓存 {} (短路,TTL={}s)", url_log,
                                   kRemoteFailureTtlSecs));
    return std::nullopt;
  }
  auto fetched = fetch_through_route(source.url, url_log, options.cancel);
  // Checked before any cache write, so a cancelled fetch neither stores a body nor marks a
  // failure.
  if (options.cancel.stop_requested()) return std::nullopt;
  if (fetched) {
    // The raw body is stored before decoding, so a body that later decodes to nothing is still
    // cached.
    if (cache) cache->store(source.url, *fetched);
    return std::move(*fetched);
  }
  // Every non-cancelled failure is recorded, so further calls within the failure TTL skip the
  // network.
  if (cache) cache->mark_failed(source.url);
  if (!stale) return std::nullopt;
  log::warn(kTarget, fmt::format("[remote_source] HTTP 拉取失败,回用过期正文 {} age={}s", url_log,
                                 stale->age_secs));
  return stale->text;
}

}  // namespace

std::optional<std::string> fetch_remote_source(const RemoteSourceRef& source,
                                               const RemoteSourceOptions& options) {
  // Only empty fields are checked here. A url made of spaces is still attempted.
  if (source.url.empty() && source.dns.empty()) return std::nullopt;
  std::optional<std::string> body;
  if (!source.url.empty()) {
    body = body_from_url(source, options);
    if (options.cancel.stop_requested()) return std::nullopt;
    // A blank body counts as a failure. It is reset so that it neither reaches decoding nor blocks
    // the DNS fallback.
    if (!body || unicode::trim(*body).empty()) {
      log::info(kTarget, fmt::format("[remote_source] URL 拉取失败/为空，fallback DNS: {}",
                                     redacted_source_url(source.url)));
      body.reset();
    }
  }
  if (!body && !source.dns.empty()) {
    // DNS is tried only when the URL gave nothing usable, or when there is no URL.
    body = remote_source_dns_txt(source.dns, options.resolvers, options.cancel);
  }
  if (!body) return std::nullopt;
  return decode_remote_document(source, *body);
}

std::optional<std::string> decode_remote_document(const RemoteSourceRef& source,
                                                  std::string_view body) {
  const std::string_view trimmed = unicode::trim(body);
  // Trimmed first, so white space around an encrypted body does not stop decryption.
  std::string decoded = decrypt_content(trimmed);
  if (unicode::trim(decoded).empty()) {
    log::warn(kTarget, fmt::format("[remote_source] 解码后为空: url={} dns={}",
                                   redacted_source_url(source.url), source.dns));
    return std::nullopt;
  }
  // The flag is the operator's word, not a check: the storage key ships in
  // the program, so a body that decrypts is no more genuine than one that
  // does not.
  if (source.encrypted && unicode::trim(decoded) == trimmed) {
    // Trimmed output equal to the trimmed input means decrypt_content changed nothing, which is
    // the only sign of a failed decryption used here.
    log::warn(kTarget,
              fmt::format("[remote_source] encrypted=true 但内容未解密成功，按原文 fallback: "
                          "url={} dns={}",
                          redacted_source_url(source.url), source.dns));
  }
  // Returned untrimmed; only the emptiness checks look at the trimmed text.
  return decoded;
}

std::string source_state_label(std::string_view key, const std::optional<RemoteSourceRef>& source) {
  if (!source) return fmt::format("{}=inline", key);
  if (!unicode::trim(source->url).empty()) {
    return fmt::format("{}=URL({})", key, redacted_source_url(source->url));
  }
  if (!unicode::trim(source->dns).empty()) return fmt::format("{}=DNS({})", key, source->dns);
  return fmt::format("{}=remote(empty)", key);
}

std::expected<std::string, std::uint16_t> remote_source_http_get(
    std::string_view url, const std::optional<std::string>& proxy, std::stop_token cancel) {
  const std::string url_log = redacted_source_url(url);
  // A fresh client for each call, so no connection or proxy setting carries over from an earlier
  // attempt.
  http::HttpClient client;
  http::HttpRequest request;
  request.url = std::string(url);
  request.timeout = kRemoteAttemptTimeout;
  // Both timeouts are 3 s, so a slow connect and a slow body are bounded alike.
  request.connect_timeout = kRemoteAttemptTimeout;
  request.proxy = proxy;
  request.cancel = std::move(cancel);
  request.max_body_bytes = kMaxRemoteBodyBytes;
  auto response = client.send(request);
  if (!response) {
    const http::HttpError& error = response.error();
    // An oversized or undecodable body only changes the log wording. Either way the caller sees
    // status 0 and may retry directly.
    const bool body_unreadable = error.kind == http::HttpError::Kind::BodyTooLarge ||
                                 error.kind == http::HttpError::Kind::Decode;
    log::info(kTarget,
              body_unreadable
                  ? fmt::format("[remote_source] HTTP 读取响应失败 {}: {}", url_log, error.message)
                  : fmt::format("[remote_source] HTTP 请求失败 {}: {}", url_log, error.message));
    return std::unexpected(std::uint16_t{0});
  }
  if (!is_success_status(response->status)) {
    log::info(kTarget,
              fmt::format("[remote_source] HTTP 非 200 {}: status={}", url_log, response->status));
    // The real status is returned so the caller can decide whether the proxy may be at fault.
    return std::unexpected(response->status);
  }
  // Invalid UTF-8 is replaced rather than rejected, so any 2xx body becomes text.
  return unicode::from_utf8_lossy(response->body);
}

std::optional<std::string> remote_source_dns_txt(std::string_view name,
                                                 const dns::ResolverConfig& resolvers,
                                                 std::stop_token cancel) {
  auto records = dns::lookup_txt(name, resolvers, std::move(cancel));
  if (!records) {
    log::warn(kTarget, "[remote_source] DNS TXT 查询失败",
              {{"domain", name}, {"error", records.error().message}});
    return std::nullopt;
  }
  // The chosen record is returned untrimmed. Trimming happens later, in decode_remote_document.
  auto text = first_nonblank_txt(*records);
  if (!text) log::warn(kTarget, "[remote_source] DNS TXT 无非空记录", {{"domain", name}});
  return text;
}

std::optional<std::string> first_nonblank_txt(const std::vector<dns::TxtRecord>& records) {
  for (const dns::TxtRecord& record : records) {
    std::string joined;
    // Strings within one record are joined without separator. ["ab","cd"] gives "abcd", and ["
    // ",""] is blank and skipped.
    for (const std::string& piece : record.strings) joined += unicode::from_utf8_lossy(piece);
    if (!unicode::trim(joined).empty()) return joined;
  }
  return std::nullopt;
}

std::string fill_version_from_app_version(QueltCore& core, std::string_view tmpl) {
  // The version is copied under the cell's lock, and the template is filled after the lock is
  // released.
  const std::string version = *lock_recover(core.identity.app_version, "app_version");
  return fill_version_placeholder(tmpl, version);
}

}  // namespace quelt
