/*
 * Builds, sends and reads one device-guard heartbeat. heartbeat_once races the report URLs for a
 * base URL. send_heartbeat then builds the JSON body from the cached account, the fingerprint and
 * the report fields, encrypts the body and the path as the runtime config asks, posts the request
 * and turns the answer into a HeartbeatVerdict. The readers give 0 or "" for missing or mistyped
 * members, so only a missing token, panel, e-mail or fingerprint stops the body. The caller's body
 * cache saves encrypting an identical body again under the same key.
 */
#include "core/guard/heartbeat_request.h"

#include <fmt/format.h>

#include <cstdlib>
#include <limits>
#include <utility>

#include "core/guard/report_url_race.h"
#include "foundation/redact.h"
#include "foundation/storage_crypto.h"
#include "foundation/user_agent.h"
#include "platform/base64.h"
#include "platform/hash.h"
#include "platform/http.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/time_text.h"
#include "platform/unicode.h"
#include "platform/url.h"
#include "resilience/local_proxy_client.h"

namespace quelt {
namespace {

constexpr std::string_view kTarget = "proxy_ffi::quelt_core::app_manage";
// Far above any verdict; a larger answer is refused unread.
constexpr std::size_t kHeartbeatAnswerCap = 1024 * 1024;
// What an error text carries of an answer body.
constexpr std::size_t kHeartbeatAnswerHeadBytes = 200;
constexpr std::int64_t kHeartbeatSecondsPerDay = 86400;

// ---- Reading the account object.

std::string account_text(const json::Value& account, std::string_view key) {
  // Any member that is not a string, such as a number or null, reads as "".
  const json::Value* value = json::member(account, key);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

// A JSON integer in the signed 64-bit range; 0 for anything else.
std::int64_t account_signed(const json::Value& account, std::string_view key) {
  const json::Value* value = json::member(account, key);
  if (value == nullptr) return 0;
  // An unsigned value above INT64_MAX, such as 2^63, gives 0 rather than wrapping to a negative
  // number. Floats, strings and booleans also give 0.
  if (value->is_number_unsigned()) {
    const auto number = value->get<std::uint64_t>();
    return number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? 0
               : static_cast<std::int64_t>(number);
  }
  return value->is_number_integer() ? value->get<std::int64_t>() : 0;
}

std::uint64_t account_count(const json::Value& account, std::string_view key) {
  // Any value that json::non_negative_integer does not accept gives 0.
  return json::non_negative_integer(json::member(account, key)).value_or(0);
}

// `expire_time` as Unix seconds: an integer, or an RFC 3339 text.
std::int64_t account_expiry(const json::Value& account) {
  const json::Value* value = json::member(account, "expire_time");
  // A text date that fails RFC 3339 parsing gives 0, the same as having no expiry.
  if (value != nullptr && value->is_string()) {
    return time_text::parse_rfc3339_unix_seconds(value->get_ref<const std::string&>()).value_or(0);
  }
  return account_signed(account, "expire_time");
}

std::int64_t heartbeat_remaining_days(std::int64_t expiry, std::int64_t now) {
  // An expiry below 1, or one already passed, gives 0. Otherwise the result is whole days rounded
  // down: 100000 seconds ahead gives 1.
  if (expiry < 1 || expiry <= now) return 0;
  return (expiry - now) / kHeartbeatSecondsPerDay;
}

// The panel address as the digests see it: trimmed, without trailing "/",
// an upper-case scheme written in lower case.
std::string digest_panel_url(std::string_view panel_url) {
  std::string_view text = unicode::trim(panel_url);
  while (text.ends_with('/')) text.remove_suffix(1);
  std::string out(text);
  if (out.starts_with("HTTPS://")) {
    out.replace(0, 8, "https://");
  } else if (out.starts_with("HTTP://")) {
    out.replace(0, 7, "http://");
  }
  return out;
}

std::string heartbeat_device_locale() {
  // An unset LANG, or one that is not valid UTF-8, sends an empty locale.
  const char* lang = std::getenv("LANG");
  if (lang == nullptr || !unicode::is_valid_utf8(lang)) return {};
  return lang;
}

// The body text, or the error text that stops the heartbeat.
std::expected<std::string, std::string> heartbeat_body(const HeartbeatReport& report) {
  json::Value account = json::Value::object();
  // Text that is not JSON is logged and treated as {}. A JSON value that is not an object is
  // treated as {} without a log line. Either way the token check below then refuses it.
  if (auto parsed = json::parse(report.user_info); !parsed) {
    log::warn(kTarget,
              fmt::format("[AppManage] send_heartbeat: user_info_json 解析失败 fallback={{}} "
                          "len={}b err={}",
                          report.user_info.size(), parsed.error().text()));
  } else if (parsed->is_object()) {
    account = std::move(*parsed);
  }
  // The checks run in order: token, then panel and e-mail, then fingerprint. A body missing all of
  // them reports only the token.
  if (account_text(account, "token").empty()) {
    return std::unexpected("用户未登录（token 为空），跳过心跳上报");
  }
  const std::int64_t expiry = account_expiry(account);
  const std::string panel = digest_panel_url(account_text(account, "panel_url"));
  // The e-mail is trimmed and lower-cased only for the digests; user.email in the body keeps the
  // original text.
  const std::string email = unicode::to_lowercase(unicode::trim(account_text(account, "email")));
  const std::string_view hardware = unicode::trim(report.hardware_fingerprint);
  if (panel.empty() || email.empty()) return std::unexpected("panel_url 或 email 为空，跳过心跳");
  // user_hash is the account digest of panel and e-mail joined by a newline.
  const std::string user_hash = sha256_hex16(panel + "\n" + email);
  if (hardware.empty()) {
    return std::unexpected("hardware_fingerprint 未注入或 auto-detect 失败，跳过心跳");
  }
  // The trimmed fingerprint is the third line, so the same account on another machine gets a
  // different device_id but the same user_hash.
  const std::string device_id = sha256_hex16(fmt::format("{}\n{}\n{}", panel, email, hardware));

  json::Value user = json::Value::object();
  // Every user field is written even when the account lacks it, as 0 or "", so the body always has
  // the same keys.
  user["balance"] = account_signed(account, "balance");
  user["commission_balance"] = account_signed(account, "commission_balance");
  user["email"] = account_text(account, "email");
  user["expire_time"] = expiry;
  user["group_id"] = account_signed(account, "group_id");
  user["online_count"] = account_count(account, "online_count");
  user["plan_id"] = account_signed(account, "plan_id");
  user["plan_name"] = account_text(account, "plan_name");
  // remaining_days is computed from the parsed expiry and this cycle's clock, not read from the
  // account.
  user["remaining_days"] = heartbeat_remaining_days(expiry, report.now);
  user["remaining_traffic"] = account_count(account, "remaining_traffic");
  user["total_traffic"] = account_count(account, "total_traffic");
  user["used_traffic"] = account_count(account, "used_traffic");
  user["user_hash"] = user_hash;
  user["uuid"] = account_text(account, "uuid");

  json::Value body = json::Value::object();
  body["app_id"] = report.app_id;
  body["app_version"] = report.app_version;
  body["client_public_ip"] = report.public_ip;
  body["client_unix_ts"] = report.now;
  body["device_id"] = device_id;
  body["device_locale"] = heartbeat_device_locale();
  body["device_timezone_offset"] =
      time_text::local_utc_offset(std::chrono::system_clock::from_time_t(report.now));
  body["os_version"] = report.os_version;
  // The body carries the raw panel text; only the digests use the normalised form.
  body["panel_url"] = account_text(account, "panel_url");
  body["platform"] = "linux";
  body["report_ip"] = report.report_ip;
  body["selected_node"] = report.selected_node.value_or("");
  body["user"] = std::move(user);
  body["user_hash"] = user_hash;
  return json::dump(body);
}

// The encrypted body, from the cache when the same text and key were
// encrypted last time.
std::expected<std::string, std::string> encrypted_body(const std::string& body,
                                                       std::string_view key,
                                                       std::optional<HeartbeatBodyCache>& cache) {
  // The key combines the hex FNV-1a hashes of the body and the key, so a change to either one
  // misses the cache.
  const std::string cache_key = fmt::format("{:x}:{:x}", hash::fnv1a_64(body), hash::fnv1a_64(key));
  if (cache && cache->key == cache_key) {
    log::debug(kTarget, "[AppManage] 复用已缓存的加密 body");
    return cache->ciphertext;
  }
  auto encrypted = encrypt_for_storage_with_override_key(body, key);
  if (!encrypted) return std::unexpected(fmt::format("AES encrypt failed: {}", encrypted.error()));
  // Only a successful encryption replaces the cache; a failure leaves the previous entry in place.
  cache = HeartbeatBodyCache{.key = cache_key, .ciphertext = *encrypted};
  return std::move(*encrypted);
}

// A prefix of "/r/" becomes "r".
std::string_view trim_prefix_slashes(std::string_view text) {
  while (text.starts_with('/')) text.remove_prefix(1);
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

std::string_view without_trailing_slashes(std::string_view base_url) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  return base_url;
}

// "/{prefix}/{app id}": the report path before any encryption.
std::string plain_report_path(const HeartbeatReport& report, std::string_view app_id) {
  // A prefix of "/r/" and app id "a1" give "/r/a1".
  return fmt::format("/{}/{}", trim_prefix_slashes(report.report_prefix), app_id);
}

std::expected<std::string, std::string> heartbeat_report_url(const HeartbeatReport& report,
                                                             std::string_view base_url) {
  const std::string path = plain_report_path(report, report.app_id);
  base_url = without_trailing_slashes(base_url);
  if (!report.encryption.encryption_path) return fmt::format("{}{}", base_url, path);
  auto encrypted = encrypt_for_storage_with_override_key(path, report.encryption.key);
  if (!encrypted) return std::unexpected(fmt::format("Path encrypt failed: {}", encrypted.error()));
  // The ciphertext is read as padded standard base64 and written again as unpadded URL-safe
  // base64, so it fits one path segment under /api/hb/c/.
  auto bytes = base64::decode_strict(*encrypted, base64::Alphabet::Standard, base64::Padding::With);
  if (!bytes) {
    return std::unexpected(fmt::format("Path b64 decode failed: {}", bytes.error().message()));
  }
  return fmt::format("{}/api/hb/c/{}", base_url,
                     base64::encode(*bytes, base64::Alphabet::UrlSafe, base64::Padding::Without));
}

// The report URL as the log shows it: a plain path carries the application
// id masked, as the header field of the same line does.
std::string shown_report_url(const HeartbeatReport& report, std::string_view base_url,
                             const std::string& url) {
  // An encrypted URL is only redacted. A plain URL is rebuilt with the masked id instead of the id
  // that is sent.
  if (report.encryption.encryption_path) return redact_sensitive(url).str();
  return redact_sensitive(fmt::format("{}{}", without_trailing_slashes(base_url),
                                      plain_report_path(report, mask_secret(report.app_id))))
      .str();
}

// Each member keeps its default when it is missing or mistyped, so {} gives allowed true and
// force_block false.
HeartbeatVerdict verdict_of_answer(const json::Value& answer) {
  HeartbeatVerdict verdict;
  if (const json::Value* v = json::member(answer, "allowed"); v && v->is_boolean()) {
    verdict.allowed = v->get<bool>();
  }
  if (const json::Value* v = json::member(answer, "force_block"); v && v->is_boolean()) {
    verdict.force_block = v->get<bool>();
  }
  verdict.online_count =
      json::non_negative_integer(json::member(answer, "online_count")).value_or(0);
  verdict.device_limit =
      json::non_negative_integer(json::member(answer, "device_limit")).value_or(0);
  verdict.message = account_text(answer, "message");
  verdict.matched_rule = account_text(answer, "matched_rule");
  return verdict;
}

}  // namespace

std::vector<std::string> clear_http_report_urls(const AppManageRuntimeConfig& encryption,
                                                const std::vector<std::string>& report_urls) {
  std::vector<std::string> clear;
  // With an encrypted body, no URL is returned whatever its scheme; URLs that fail to parse are
  // also left out.
  if (encryption.encryption_param) return clear;
  for (const std::string& url : report_urls) {
    auto parts = url::split_url(url);
    if (parts && parts->scheme == "http") clear.push_back(url);
  }
  return clear;
}

std::expected<HeartbeatVerdict, std::string> heartbeat_once(
    runtime::Runtime& runtime, const std::vector<std::string>& report_urls,
    std::chrono::milliseconds race_deadline, const HeartbeatReport& report,
    std::optional<HeartbeatBodyCache>& body_cache, std::stop_token stop) {
  // Only the winner of the race is tried; other URLs are not retried if the send fails.
  const std::string base_url = select_fastest_url(runtime, report_urls, race_deadline, stop);
  log::info(kTarget,
            fmt::format("[AppManage] 已选最快 URL: {}", redact_sensitive(base_url).view()));
  return send_heartbeat(report, base_url, body_cache, std::move(stop));
}

std::expected<HeartbeatVerdict, std::string> send_heartbeat(
    const HeartbeatReport& report, std::string_view base_url,
    std::optional<HeartbeatBodyCache>& body_cache, std::stop_token stop) {
  // The body and the URL are built before the client, so a skip or an encryption error returns
  // without any network work.
  auto body = heartbeat_body(report);
  if (!body) return std::unexpected(std::move(body.error()));
  const bool encrypt_body = report.encryption.encryption_param;
  if (encrypt_body) {
    auto encrypted = encrypted_body(*body, report.encryption.key, body_cache);
    if (!encrypted) return std::unexpected(std::move(encrypted.error()));
    body = std::move(*encrypted);
  }
  auto url = heartbeat_report_url(report, base_url);
  if (!url) return std::unexpected(std::move(url.error()));
  log::info(kTarget,
            fmt::format("[AppManage] 心跳上报 → {} (X-App-ID={}, encPath={}, encBody={})",
                        shown_report_url(report, base_url, *url), mask_secret(report.app_id),
                        report.encryption.encryption_path, encrypt_body));

  auto client = resilience::local_proxy_client(0, 15, 5);
  if (!client) {
    return std::unexpected(fmt::format("HTTP client build failed: {}", client.error().message));
  }
  http::HttpRequest request;
  request.method = "POST";
  request.url = std::move(*url);
  // The content type follows the body encryption: text/plain for ciphertext, application/json
  // otherwise. X-App-ID carries the unmasked id.
  request.headers = {{"Content-Type", encrypt_body ? "text/plain" : "application/json"},
                     {"X-App-ID", report.app_id}};
  request.body = std::move(*body);
  // The token cancels the request while it is in flight, and an answer above the cap fails.
  request.cancel = std::move(stop);
  request.max_body_bytes = kHeartbeatAnswerCap;
  auto response = (*client)->send(std::move(request));
  if (!response) {
    // An oversized answer gets the "Read response failed" prefix, which the loop treats as a real
    // failure rather than a transient one.
    const bool too_large = response.error().kind == http::HttpError::Kind::BodyTooLarge;
    const std::string_view what = too_large ? "Read response failed" : "HTTP request failed";
    return std::unexpected(fmt::format("{}: {}", what, response.error().message));
  }
  const std::string answer = unicode::from_utf8_lossy(response->body);
  // Only status 200 counts; a 204, for example, becomes an error quoting at most 200 bytes, cut at
  // a character boundary.
  if (response->status != 200) {
    return std::unexpected(
        fmt::format("HTTP {}: {}", response->status,
                    truncate_to_char_boundary(answer, kHeartbeatAnswerHeadBytes)));
  }
  // Decryption is always attempted with the key, whether or not this request was encrypted.
  return read_heartbeat_answer(answer, report.encryption.key);
}

std::expected<HeartbeatVerdict, std::string> read_heartbeat_answer(std::string_view body,
                                                                   std::string_view key) {
  // Only the size of the decrypted text is logged, never its content.
  const std::string plain = decrypt_for_storage_with_override_key(unicode::trim(body), key);
  log::info(kTarget, fmt::format("[AppManage] ✅ 响应已解密 ({} 字节)", plain.size()));
  auto answer = json::parse(plain);
  if (!answer) {
    return std::unexpected(
        fmt::format("Parse response JSON failed: {} (raw: {})", answer.error().text(),
                    truncate_to_char_boundary(plain, kHeartbeatAnswerHeadBytes)));
  }
  return verdict_of_answer(*answer);
}

}  // namespace quelt
