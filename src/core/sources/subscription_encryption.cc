/*
 * Rewrites candidate subscription URLs whose host is a panel API host so that their path and query
 * travel encrypted inside the path. collect_url_fields turns the settings' JSON arrays into
 * lower-case host sets. For each URL on an API host, plain_path_of strips the first listed API
 * path that prefixes the URL path and builds the plain text from the trimmed subscription prefix,
 * the rest and the query. encrypt_url_path encrypts that text behind the middleware path, and
 * rewritten_url reassembles the URL around the API path plus the result. One IV is drawn per call
 * and is returned as an X-IV header only when some URL actually changed.
 */
#include "core/sources/subscription_encryption.h"

#include <fmt/format.h>

#include <optional>

#include "foundation/path_crypto.h"
#include "foundation/redact.h"
#include "platform/ascii_text.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/url.h"

namespace quelt {

namespace {

constexpr std::string_view kTarget = "proxy_ffi::quelt_core::subscription_encrypt";
constexpr std::string_view kMethod = "encrypt_subscription_urls_if_needed";
constexpr std::string_view kDefaultMiddlewarePath = "/api/v1";

// An absolute URL with a host, the host in lower case.
std::optional<url::UrlParts> parse_hosted_url(std::string_view text) {
  // Relative texts and URLs with an empty host give nothing; lower-casing here, as in
  // collect_url_fields, lets the host-set lookups match regardless of case.
  auto parts = url::split_url(text);
  if (!parts || parts->host.empty()) return std::nullopt;
  parts->host = ascii::lower(parts->host);
  return std::move(*parts);
}

// The URL texts of a JSON array: the `url` strings of its objects, or its
// strings.
enum class ArrayItems { UrlMembers, Strings };

std::vector<std::string> url_texts_of(std::string_view text, ArrayItems items) {
  std::vector<std::string> texts;
  auto value = json::parse(text);
  // Unparsable or non-array text yields an empty list; items that are not strings, or objects
  // without a string `url`, are skipped.
  if (!value || !value->is_array()) return texts;
  for (const json::Value& item : *value) {
    const json::Value* candidate = items == ArrayItems::Strings ? &item : json::member(item, "url");
    if (candidate != nullptr && candidate->is_string())
      texts.push_back(candidate->get<std::string>());
  }
  return texts;
}

// Only API URLs with a real path (neither empty nor "/") contribute, in array order, and
// plain_path_of takes the first one that prefixes a URL's path.
std::vector<std::string> api_paths_of(std::string_view api_urls_json) {
  std::vector<std::string> paths;
  for (const std::string& text : url_texts_of(api_urls_json, ArrayItems::UrlMembers)) {
    auto parts = url::split_url(text);
    if (parts && !parts->path.empty() && parts->path != "/") paths.push_back(parts->path);
  }
  return paths;
}

// For example "/sub//" becomes "/sub", so a "/" added later never doubles.
std::string_view without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

// The text that gets encrypted, and the API URL path it was found under
// (empty: none; API paths are never empty).
struct PlainPath {
  std::string text;
  std::string matched_api_path;
};

// Example: path "/panel/link/abc", query "a=1", api_paths {"/panel"}, prefix "/sub": "/panel"
// matches, rest is "/link/abc", and the text is "/sub/link/abc?a=1". With no match and an empty
// prefix, the text is the path as given.
PlainPath plain_path_of(const url::UrlParts& parts, const std::vector<std::string>& api_paths,
                        std::string_view subscription_prefix) {
  PlainPath plain;
  std::string_view rest = parts.path;
  for (const std::string& api_path : api_paths) {
    if (!rest.starts_with(api_path)) continue;
    plain.matched_api_path = api_path;
    rest.remove_prefix(api_path.size());
    break;
  }
  const bool joined = !plain.matched_api_path.empty() || !subscription_prefix.empty();
  plain.text = subscription_prefix;
  // The "/" is added only when something was joined, so prefix and rest stay separate segments;
  // with api path "/panel/" and path "/panel/abc", rest "abc" still gives "/sub/abc".
  if (joined && !rest.starts_with('/')) plain.text += '/';
  plain.text += rest;
  if (!parts.query.empty()) {
    plain.text += '?';
    plain.text += parts.query;
  }
  return plain;
}

// The query is dropped because plain_path_of already put it inside the encrypted text; a password
// without a user still gives ":password@".
std::string rewritten_url(const url::UrlParts& parts, std::string_view path) {
  std::string out = parts.scheme + "://";
  if (!parts.user.empty() || !parts.password.empty()) {
    out += parts.user;
    if (!parts.password.empty()) out += ":" + parts.password;
    out += '@';
  }
  out += parts.host;
  if (parts.port) out += fmt::format(":{}", *parts.port);
  out += path;
  if (!parts.fragment.empty()) out += "#" + parts.fragment;
  return out;
}

// The key's length only: its characters would give half of a short key away.
std::string key_length_mark(std::string_view key) { return fmt::format("***({})", key.size()); }

}  // namespace

std::unordered_set<std::string> collect_url_fields(std::string_view objects_json,
                                                   std::string_view urls_json) {
  std::unordered_set<std::string> hosts;
  // Both array kinds feed one set, so callers that want them apart pass "[]" for the other, as
  // encrypt_subscription_urls_if_needed does.
  for (ArrayItems items : {ArrayItems::UrlMembers, ArrayItems::Strings}) {
    const std::string_view text = items == ArrayItems::UrlMembers ? objects_json : urls_json;
    for (const std::string& url_text : url_texts_of(text, items)) {
      if (auto parts = parse_hosted_url(url_text)) hosts.insert(std::move(parts->host));
    }
  }
  return hosts;
}

std::expected<std::string, CoreError> encrypt_url_path(std::string_view path, std::string_view key,
                                                       std::string_view iv,
                                                       std::string_view prefix) {
  auto encrypted = encrypt_path(path, key, iv, prefix);
  if (!encrypted) {
    return std::unexpected(
        CoreError::internal("config_encrypt_failed", "路径加密失败: " + encrypted.error()));
  }
  return std::move(*encrypted);
}

EncryptedSubscriptionUrls encrypt_subscription_urls_if_needed(const std::vector<std::string>& urls,
                                                              const MiddlewareSettings& settings) {
  log::debug(kTarget, "▶ 订阅 URL 中间件路径加密",
             {{"method", kMethod}, {"url_count", urls.size()}, {"key_len", settings.key.size()}});
  const std::size_t key_len = settings.key.size();
  // An empty key is the normal "no middleware" case and is only logged at debug level; any other
  // wrong length also warns.
  if (key_len != 16 && key_len != 24 && key_len != 32) {
    if (key_len != 0) {
      log::warn(kTarget,
                fmt::format("[SubscriptionEncrypt] ⚠️ 中间件 key 长度 {} 非法（须 "
                            "16/24/32），本次不加密",
                            key_len));
    }
    log::debug(kTarget, "middleware_key 长度不足 → 跳过加密");
    return {.urls = urls};
  }
  // Only API hosts decide which URLs are rewritten; subscription hosts are gathered just for the
  // debug note below.
  const std::unordered_set<std::string> api_hosts =
      collect_url_fields(settings.api_urls_json, "[]");
  if (api_hosts.empty()) {
    log::debug(kTarget, "API host 集合为空 → 跳过加密");
    return {.urls = urls};
  }
  const std::unordered_set<std::string> subscription_hosts =
      collect_url_fields("[]", settings.subscription_urls_json);
  const std::string_view middleware_path =
      settings.path.empty() ? kDefaultMiddlewarePath : settings.path;
  const std::string_view prefix = without_trailing_slashes(settings.subscription_prefix);
  const std::vector<std::string> api_paths = api_paths_of(settings.api_urls_json);
  // One IV for the whole call, since the download sends a single X-IV header; if no IV is
  // obtained, every URL is kept as given and no header is added.
  auto iv = random_iv_hex();

  EncryptedSubscriptionUrls result;
  for (const std::string& input : urls) {
    std::optional<url::UrlParts> parts = parse_hosted_url(input);
    // A URL is rewritten only when it parses with a host in the API set and has a non-empty path.
    if (!parts || !api_hosts.contains(parts->host) || parts->path.empty() || !iv) {
      if (parts && !api_hosts.contains(parts->host) && subscription_hosts.contains(parts->host)) {
        log::debug(
            kTarget,
            fmt::format("[SubscriptionEncrypt] {} 是纯订阅域名，不加密（中间件只在 API 域名上）",
                        parts->host));
      }
      result.urls.push_back(input);
      continue;
    }
    const PlainPath plain = plain_path_of(*parts, api_paths, prefix);
    auto encrypted = encrypt_url_path(plain.text, settings.key, *iv, middleware_path);
    // A failure keeps just this URL unchanged; the other URLs are still encrypted with the same
    // IV.
    if (!encrypted) {
      log::warn(kTarget, fmt::format("[SubscriptionEncrypt] URL 加密失败，保留原 URL: {} err={}",
                                     redact_sensitive(input).view(), to_string(encrypted.error())));
      result.urls.push_back(input);
      continue;
    }
    // The new path is the matched API path (empty when none matched) followed by the encryption
    // result.
    result.urls.push_back(rewritten_url(*parts, plain.matched_api_path + *encrypted));
  }

  std::size_t encrypted_count = 0;
  // The header depends on URLs that actually changed, compared index by index, since result.urls
  // has exactly one entry per input.
  for (std::size_t i = 0; i < urls.size(); ++i)
    encrypted_count += result.urls[i] != urls[i] ? 1 : 0;
  if (encrypted_count != 0) result.headers.emplace_back("X-IV", *iv);
  log::info(kTarget, "✓ 订阅 URL 已加密注入",
            {{"method", kMethod},
             {"orig_count", urls.size()},
             {"encrypted_count", encrypted_count},
             {"total", result.urls.size()},
             {"any_encrypted", encrypted_count != 0},
             {"key_fp", key_length_mark(settings.key)}});
  return result;
}

}  // namespace quelt
