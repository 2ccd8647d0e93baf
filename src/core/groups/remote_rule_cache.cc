/*
 * Reads and writes the remote rule body cache file. A field-by-field JSON reader turns the text
 * into a RemoteRuleCache, and a hand-built writer turns it back into text. load and save wrap the
 * two with decryption and encryption of the whole text. Loading turns every failure into an empty
 * cache, while saving reports encryption or write failures as a CoreError and replaces the file
 * whole.
 */
#include "core/groups/remote_rule_cache.h"

#include <fmt/format.h>

#include <utility>

#include "core/groups/atomic_file_write.h"
#include "foundation/storage_crypto.h"
#include "platform/fs.h"
#include "platform/json_reader.h"
#include "platform/log.h"

namespace quelt {
namespace {

constexpr std::string_view kTarget = "proxy_ffi::quelt_core::remote_rules";

// Built once, on first use. "fetched_ms" is accepted as a second spelling of "fetchedMs", so files
// written with either key parse.
const json::Record<CachedDoc>& cached_doc_record() {
  static const json::Record<CachedDoc> record = json::Record<CachedDoc>("struct CachedDoc")
                                                    .field("fetchedMs", &CachedDoc::fetched_ms)
                                                    .alias("fetched_ms")
                                                    .field("body", &CachedDoc::body);
  return record;
}

// "docs" is an object keyed by URL, and each value is read through the document record. It is
// marked Defaulted, unlike the document's own fields.
const json::Record<RemoteRuleCache>& cache_record() {
  static const json::Record<RemoteRuleCache> record =
      json::Record<RemoteRuleCache>("struct RemoteRuleCache")
          .field(
              "docs", &RemoteRuleCache::docs,
              [](json::Source& source) {
                return json::read_map(
                    source, [](json::Source& doc) { return cached_doc_record().read(doc); });
              },
              json::Presence::Defaulted);
  return record;
}

}  // namespace

std::expected<RemoteRuleCache, json::JsonError> parse_remote_rule_cache(std::string_view text) {
  return json::read_text(text, [](json::Source& source) { return cache_record().read(source); });
}

// Writes the text by hand rather than through a JSON value. The std::map makes URLs come out in
// sorted key order. An empty cache gives {"docs":{}}, and one document gives
// {"docs":{URL:{"fetchedMs":5,"body":"x"}}}.
std::string remote_rule_cache_json(const RemoteRuleCache& cache) {
  std::string out = R"({"docs":{)";
  // Puts a comma between entries but not before the first.
  bool first = true;
  for (const auto& [url, doc] : cache.docs) {
    if (!first) out += ',';
    first = false;
    json::append_string(out, url);
    out += R"(:{"fetchedMs":)";
    json::append_u64(out, doc.fetched_ms);
    out += R"(,"body":)";
    json::append_string(out, doc.body);
    out += '}';
  }
  return out + "}}";
}

RemoteRuleCache load_remote_rule_cache(const std::filesystem::path& dir) {
  // A missing file, a failed read or a file over kRemoteRuleCacheMaxBytes all leave `stored`
  // empty.
  auto stored = fs::read_file(dir / kRemoteRuleCacheFileName, kRemoteRuleCacheMaxBytes);
  // Stored bytes that are not UTF-8 are dropped without a warning, before any decryption.
  if (!stored || !json::is_utf8(*stored)) return {};
  auto cache = parse_remote_rule_cache(decrypt_for_storage(*stored));
  if (!cache) {
    log::warn(kTarget, "[RemoteRules] 正文缓存解析失败，按空缓存处理",
              {{"error", cache.error().text()}});
    return {};
  }
  return std::move(*cache);
}

std::expected<void, CoreError> save_remote_rule_cache(const std::filesystem::path& dir,
                                                      const RemoteRuleCache& cache) {
  // Nothing is written when encryption fails, so the previous file stays in place.
  const EncryptResult encrypted = encrypt_for_storage(remote_rule_cache_json(cache));
  if (!encrypted) {
    return std::unexpected(
        CoreError::internal("internal_unexpected", fmt::format("缓存加密: {}", encrypted.error())));
  }
  return write_file_atomic(dir / kRemoteRuleCacheFileName, *encrypted);
}

}  // namespace quelt
