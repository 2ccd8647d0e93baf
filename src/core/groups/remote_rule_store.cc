/*
 * Loads, saves and migrates the user's remote rule store. Loading decrypts and parses the
 * encrypted file, accepting either the object form or a bare array of entries, then rewrites
 * GitHub blob URLs to raw ones and saves when that changes anything. When the encrypted file gives
 * no store, the plain legacy file is parsed, saved encrypted and then deleted. Saving writes every
 * field under its camel-case key, encrypts the text and replaces the file atomically.
 */
#include "core/groups/remote_rule_store.h"

#include <fmt/format.h>

#include <set>
#include <utility>

#include "core/groups/atomic_file_write.h"
#include "core/quelt_core.h"
#include "foundation/redact.h"
#include "foundation/storage_crypto.h"
#include "platform/fs.h"
#include "platform/json.h"
#include "platform/json_reader.h"
#include "platform/log.h"
#include "platform/unicode.h"

namespace quelt {
namespace {

constexpr std::string_view kTarget = "proxy_ffi::quelt_core::remote_rules";
constexpr std::string_view kGithubHttps = "https://github.com/";
constexpr std::string_view kGithubHttp = "http://github.com/";
constexpr std::string_view kRawHost = "https://raw.githubusercontent.com/";
constexpr std::string_view kBlob = "/blob/";

using Entry = RemoteRuleEntryFfi;
constexpr json::Presence kDefaulted = json::Presence::Defaulted;

const json::Record<Entry>& entry_record() {
  // "id" and "url" are not marked Defaulted, unlike every other field. Three fields also accept
  // snake-case spellings from older files.
  static const json::Record<Entry> record =
      json::Record<Entry>("struct RemoteRuleEntryFfi")
          .field("id", &Entry::id)
          .field("url", &Entry::url)
          .field("ruleCount", &Entry::rule_count, kDefaulted)
          .alias("rule_count")
          .field("lastUpdatedMs", &Entry::last_updated_ms, kDefaulted)
          .alias("last_updated_ms")
          .field("outbound", &Entry::outbound, kDefaulted)
          .field("engine", &Entry::engine, kDefaulted)
          .field("format", &Entry::format, kDefaulted)
          .field("strategy", &Entry::strategy, kDefaulted)
          .field("name", &Entry::name, kDefaulted)
          .field("behavior", &Entry::behavior, kDefaulted)
          .field("cachedDnsServers", &Entry::cached_dns_servers, kDefaulted)
          .alias("cached_dns_servers");
  return record;
}

std::expected<std::vector<Entry>, json::JsonError> read_entries(json::Source& source) {
  // Shared by the object form's "entries" field and the bare-array fallback in
  // parse_remote_rule_store.
  return json::read_seq(source, [](json::Source& item) { return entry_record().read(item); });
}

const json::Record<RemoteRuleStore>& store_record() {
  static const json::Record<RemoteRuleStore> record =
      json::Record<RemoteRuleStore>("struct RemoteRuleStore")
          .field("entries", &RemoteRuleStore::entries, &read_entries, kDefaulted)
          .field("strategy", &RemoteRuleStore::strategy, kDefaulted);
  return record;
}

// The file's text; nothing when it is missing, unreadable, too large or not
// UTF-8.
std::optional<std::string> read_text_file(const std::filesystem::path& path) {
  // Reads at most kRemoteRuleStoreMaxBytes; anything larger counts as unreadable.
  auto bytes = fs::read_file(path, kRemoteRuleStoreMaxBytes);
  if (!bytes || !json::is_utf8(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

// Writes only the camel-case keys, in a fixed order, so a saved file never uses the alias
// spellings.
json::OrderedValue entry_json(const Entry& entry) {
  json::OrderedValue servers = json::OrderedValue::array();
  for (const std::string& server : entry.cached_dns_servers) servers.push_back(server);
  json::OrderedValue out = json::OrderedValue::object();
  out["id"] = entry.id;
  out["url"] = entry.url;
  out["ruleCount"] = entry.rule_count;
  out["lastUpdatedMs"] = entry.last_updated_ms;
  out["outbound"] = entry.outbound;
  out["engine"] = entry.engine;
  out["format"] = entry.format;
  out["strategy"] = entry.strategy;
  out["name"] = entry.name;
  out["behavior"] = entry.behavior;
  out["cachedDnsServers"] = std::move(servers);
  return out;
}

// Keeps the first entry for each trimmed URL, in the original order, with its URL text unchanged.
// Example: "a", " a", "b" keeps "a" and "b".
void drop_repeated_urls(std::vector<Entry>& entries) {
  std::set<std::string, std::less<>> seen;
  std::vector<Entry> kept;
  for (Entry& entry : entries) {
    if (seen.emplace(unicode::trim(entry.url)).second) kept.push_back(std::move(entry));
  }
  entries = std::move(kept);
}

// The legacy plain file moved into the encrypted store; nothing when it
// holds no entries.
std::optional<RemoteRuleStore> migrate_legacy_file(const std::filesystem::path& dir) {
  const std::filesystem::path legacy_path = dir / kLegacyRemoteRuleFileName;
  const std::optional<std::string> legacy = read_text_file(legacy_path);
  // A missing legacy file gives nullopt. A legacy file with no entries is also left alone and
  // gives nullopt.
  if (!legacy) return std::nullopt;
  std::optional<RemoteRuleStore> store = parse_remote_rule_store(*legacy);
  if (!store || store->entries.empty()) return std::nullopt;
  log::info(kTarget, fmt::format("[RemoteRules] 迁移旧版明文 JSON → 加密新文件 ({}条)",
                                 store->entries.size()));
  // Blob URLs are rewritten before the save, and migrate_blob_urls may itself save the store
  // first.
  migrate_blob_urls(dir, *store);
  // If the save fails, the store is still returned for this load; the legacy file is kept so the
  // migration can run again.
  if (auto saved = save_remote_rule_store(dir, *store); !saved) {
    log::warn(kTarget, "[RemoteRules] 迁移写入加密文件失败(保留 legacy,下次 load 重试)",
              {{"error", to_string(saved.error())}});
    return store;
  }
  // A failed delete is only logged, and the migrated store is returned anyway.
  if (auto removed = fs::remove_file(legacy_path); !removed) {
    log::warn(kTarget, "[RemoteRules] 迁移后删除 legacy 明文失败(下次重试)",
              {{"err", removed.error().message()}});
  }
  return store;
}

}  // namespace

std::optional<RemoteRuleStore> parse_remote_rule_store(std::string_view text) {
  // Empty text is no store, without trying either form.
  if (text.empty()) return std::nullopt;
  // The object form is tried first, then the whole text again as a bare array of entries. Example:
  // "[{...}]" gives those entries with an empty strategy.
  if (auto store =
          json::read_text(text, [](json::Source& source) { return store_record().read(source); })) {
    return std::move(*store);
  }
  if (auto entries = json::read_text(text, &read_entries)) {
    return RemoteRuleStore{.entries = std::move(*entries), .strategy = {}};
  }
  return std::nullopt;
}

std::string remote_rule_store_json(const RemoteRuleStore& store) {
  json::OrderedValue entries = json::OrderedValue::array();
  for (const Entry& entry : store.entries) entries.push_back(entry_json(entry));
  json::OrderedValue out = json::OrderedValue::object();
  out["entries"] = std::move(entries);
  out["strategy"] = store.strategy;
  return json::dump(out);
}

RemoteRuleStore load_remote_rule_store(const std::filesystem::path& dir) {
  if (const auto stored = read_text_file(dir / kRemoteRuleStoreFileName)) {
    // An encrypted file that does not parse falls through to the legacy migration; it is not
    // rewritten here.
    if (auto store = parse_remote_rule_store(decrypt_for_storage(*stored))) {
      migrate_blob_urls(dir, *store);
      return std::move(*store);
    }
  }
  if (auto migrated = migrate_legacy_file(dir)) return std::move(*migrated);
  return {};
}

std::expected<void, CoreError> save_remote_rule_store(const std::filesystem::path& dir,
                                                      const RemoteRuleStore& store) {
  const EncryptResult encrypted = encrypt_for_storage(remote_rule_store_json(store));
  if (!encrypted) {
    return std::unexpected(
        CoreError::internal("internal_unexpected", fmt::format("存储加密: {}", encrypted.error())));
  }
  return write_file_atomic(dir / kRemoteRuleStoreFileName, *encrypted);
}

void migrate_blob_urls(const std::filesystem::path& dir, RemoteRuleStore& store) {
  bool changed = false;
  for (Entry& entry : store.entries) {
    // The candidate comes from the trimmed URL, so a URL with only surrounding whitespace also
    // counts as changed and is stored trimmed.
    std::string candidate = github_blob_to_raw(unicode::trim(entry.url));
    if (candidate == entry.url) continue;
    log::info(kTarget, fmt::format("[RemoteRules] 存量 blob URL 迁移 → {}",
                                   redact_sensitive(candidate).view()));
    entry.url = std::move(candidate);
    changed = true;
  }
  if (!changed) return;
  // Rewriting can make two entries equal, so duplicates are dropped, but only when something
  // changed.
  drop_repeated_urls(store.entries);
  // A failed save is only logged; the caller still gets the rewritten store in memory.
  if (auto saved = save_remote_rule_store(dir, store); !saved) {
    log::warn(kTarget, "[RemoteRules] 存量 blob 迁移写回失败(下次 load 重试)",
              {{"error", to_string(saved.error())}});
  }
}

std::string github_blob_to_raw(std::string_view url) {
  std::string_view rest;
  if (url.starts_with(kGithubHttps)) {
    rest = url.substr(kGithubHttps.size());
  } else if (url.starts_with(kGithubHttp)) {
    rest = url.substr(kGithubHttp.size());
  } else {
    return std::string(url);
  }
  const std::size_t blob = rest.find(kBlob);
  if (blob == std::string_view::npos) return std::string(url);
  return fmt::format("{}{}/{}", kRawHost, rest.substr(0, blob), rest.substr(blob + kBlob.size()));
}

std::vector<ClashRulesSource> clone_clash_rules_sources(QueltCore& core) {
  // Returns a copy of the core's cached list, so the caller works on it without holding that lock.
  return *lock_recover(core.cached_clash_rules, "cached_clash_rules");
}

}  // namespace quelt
