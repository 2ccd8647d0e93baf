/*
 * Ties the cached subscription result to the owner current when it was written. A writer computes
 * the current owner fingerprints, wraps them with the result in a versioned JSON record, encrypts
 * it and replaces the file atomically under an in-process mutex. A reader decrypts the file,
 * recomputes the fingerprints for the URLs it passes in, and returns the payload only when a
 * stored fingerprint is among them. Both sides rely on current_owner_fingerprints giving the same
 * sorted list for the same user info and URLs, so the URL fingerprint only matches when the read
 * passes the URL set used when writing.
 */
#include "core/fetch/subscription_cache.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "core/data_root.h"
#include "core/quelt_core.h"
#include "foundation/file_names.h"
#include "foundation/named_lock.h"
#include "foundation/storage_crypto.h"
#include "foundation/user_agent.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/unicode.h"

namespace quelt {
namespace {

constexpr std::string_view kTarget = "proxy_ffi::quelt_core::resilience";
// It is written as "v", but the reader never checks it.
constexpr int kRecordVersion = 2;

// std::unique drops only adjacent repeats, so sorting first removes every duplicate: {b,a,b}
// becomes {a,b}.
void sort_distinct(std::vector<std::string>& texts) {
  std::sort(texts.begin(), texts.end());
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
}

// ["a", "b"]: the lists of the mismatch line.
std::string list_form(std::span<const std::string> texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ", ";
    out += json::debug_quote(texts[i]);
  }
  return out + "]";
}

// Writers of the cache file in this process take turns, so that the last
// rename always carries a whole record.
std::mutex& cache_write_mutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

std::vector<std::string> owner_fingerprints_of(const json::Value& user_info) {
  std::vector<std::string> fingerprints;
  // The key is part of the hashed text, so the same value under "uuid" and "email" gives two
  // different fingerprints. For example, a uuid of " abc " hashes "uuid:abc".
  for (std::string_view key : {"token", "uuid", "email"}) {
    const json::Value* value = json::member(user_info, key);
    // A missing key, a non-string value or a blank string adds nothing, so user info with none of
    // the three keys yields no user fingerprints.
    if (value == nullptr || !value->is_string()) continue;
    const std::string_view trimmed = unicode::trim(value->get_ref<const std::string&>());
    if (trimmed.empty()) continue;
    fingerprints.push_back(sha256_hex8(fmt::format("{}:{}", key, trimmed)));
  }
  return fingerprints;
}

std::vector<std::string> current_owner_fingerprints(QueltCore& core,
                                                    std::span<const std::string> candidate_urls) {
  std::vector<std::string> fingerprints;
  {
    // The lock is held only inside this block and is released before the URL work. User info that
    // does not parse leaves the list empty instead of failing.
    auto user_info = lock_recover(core.cached_user_info, "cached_user_info");
    auto parsed = json::parse(*user_info);
    if (parsed) fingerprints = owner_fingerprints_of(*parsed);
  }
  std::vector<std::string> urls;
  for (const std::string& url : candidate_urls) {
    const std::string_view trimmed = unicode::trim(url);
    if (!trimmed.empty()) urls.emplace_back(trimmed);
  }
  // All URLs collapse into one fingerprint of the sorted distinct set, so order and repeats do not
  // change it: [" b", "a", "b"] hashes "urls:a\nb\n".
  if (!urls.empty()) {
    sort_distinct(urls);
    std::string text = "urls:";
    for (const std::string& url : urls) text += url + "\n";
    fingerprints.push_back(sha256_hex8(text));
  }
  // The final list is sorted and distinct, which makes it comparable between the write and a later
  // read.
  sort_distinct(fingerprints);
  return fingerprints;
}

std::optional<std::string> subscription_cache_record_json(std::span<const std::string> fingerprints,
                                                          std::string_view result_json) {
  // A record without fingerprints could never match on read, so none is built.
  if (fingerprints.empty()) return std::nullopt;
  auto payload = json::parse(result_json);
  if (!payload) return std::nullopt;
  json::Value record = json::Value::object();
  json::Value fps = json::Value::array();
  for (const std::string& fingerprint : fingerprints) fps.push_back(fingerprint);
  record["fps"] = std::move(fps);
  // The payload is stored as parsed JSON, not as the original text, so the whitespace and key
  // order of result_json are not kept.
  record["payload"] = std::move(*payload);
  record["v"] = kRecordVersion;
  return json::dump(record);
}

std::optional<std::string> parse_subscription_cache_record(std::string_view record,
                                                           std::span<const std::string> current) {
  auto parsed = json::parse(record);
  // Text that does not parse, a non-object or a missing payload returns none without the mismatch
  // WARN.
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::Value* payload = json::member(*parsed, "payload");
  if (payload == nullptr) return std::nullopt;

  std::vector<std::string> stored;
  const json::Value* fps = json::member(*parsed, "fps");
  const json::Value* fp = json::member(*parsed, "fp");
  // "fps" takes precedence whenever it is an array, and non-string entries in it are skipped. A
  // single "fp" string is read only when "fps" is missing or is not an array.
  if (fps != nullptr && fps->is_array()) {
    for (const json::Value& item : *fps) {
      if (item.is_string()) stored.push_back(item.get<std::string>());
    }
  } else if (fp != nullptr && fp->is_string()) {
    stored.push_back(fp->get<std::string>());
  }

  // One shared fingerprint is enough: a stored token match passes even if the URL set has changed.
  // An empty stored list never matches.
  const bool owned = std::any_of(stored.begin(), stored.end(), [&](const std::string& mark) {
    return std::find(current.begin(), current.end(), mark) != current.end();
  });
  if (owned) return json::dump(*payload);
  log::warn(kTarget, fmt::format("[QueltCore] 订阅缓存属主指纹不匹配（缓存={} 当前={}），"
                                 "按无缓存处理（防跨账号泄漏）",
                                 list_form(stored), list_form(current)));
  return std::nullopt;
}

std::filesystem::path subscription_cache_path(const QueltCore& core) {
  const std::string root = resolve_data_root(core.data_dir());
  return std::filesystem::path(root) / opaque_file_name(root, "sub_cache");
}

std::optional<std::string> read_subscription_cache(QueltCore& core,
                                                   std::span<const std::string> candidate_urls) {
  // A missing, unreadable or oversized file gives none here.
  auto stored = fs::read_file(subscription_cache_path(core), kSubscriptionCacheMaxBytes);
  if (!stored) return std::nullopt;
  // The decrypted text goes straight to the record parser, which rejects anything that is not a
  // JSON object with a payload.
  const std::string plain = decrypt_for_storage(*stored);
  return parse_subscription_cache_record(plain, current_owner_fingerprints(core, candidate_urls));
}

void write_subscription_cache(QueltCore& core, std::span<const std::string> candidate_urls,
                              std::string_view result_json) {
  // Fingerprinting, encryption and path resolution all happen before the lock, so the mutex covers
  // only the file replacement, and the last writer's whole record wins.
  const std::vector<std::string> fingerprints = current_owner_fingerprints(core, candidate_urls);
  const std::optional<std::string> record = subscription_cache_record_json(fingerprints, result_json);
  if (!record) return;
  const EncryptResult encrypted = encrypt_for_storage(*record);
  if (!encrypted) return;
  const std::filesystem::path path = subscription_cache_path(core);
  std::lock_guard lock(cache_write_mutex());
  auto written = fs::write_file_atomic(path, *encrypted);
  if (!written) {
    log::warn(kTarget, fmt::format("[QueltCore] 订阅缓存写入失败: {}", written.error().message()));
    return;
  }
  log::info(kTarget, fmt::format("[QueltCore] 订阅结果已加密缓存: {}", path.string()));
}

}  // namespace quelt
