#pragma once
// The user's own remote rule sources: a list of entries, each naming one
// rule document (or rule-set file) by URL with how its rules are used, and
// one store-wide strategy. One encrypted JSON file, "776ccfa84da9.c3ec", in
// the directory the caller gives (the data root). Nothing in the program
// edits entries; the file is written only by the two migrations a load
// performs: the plain legacy file "remote_rule_urls.json" moved into the
// encrypted store, and GitHub web-view URLs rewritten to raw-content ones.
//
// Reading is strict: a missing `id` or `url`, a key given twice (a key and
// its snake_case spelling count as one), a null or a value of the wrong
// type anywhere makes the whole text unreadable; unknown keys are skipped.
//
// No state in memory and no lock of its own: the remote rule refresh, the
// one reader, loads it under its store lock. Every write replaces the file
// whole. Logs under "proxy_ffi::quelt_core::remote_rules".

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/settings/clash_rules_source.h"
#include "foundation/core_error.h"

namespace quelt {

class QueltCore;

inline constexpr std::string_view kRemoteRuleStoreFileName = "776ccfa84da9.c3ec";
inline constexpr std::string_view kLegacyRemoteRuleFileName = "remote_rule_urls.json";
// A larger store or legacy file reads as unreadable.
inline constexpr std::size_t kRemoteRuleStoreMaxBytes = std::size_t{1} << 20;

// One user rule source; written with these keys, in this order.
struct RemoteRuleEntryFfi {
  std::string id;                     // "id", required
  std::string url;                    // "url", required
  std::uint32_t rule_count = 0;       // "ruleCount" / "rule_count"
  std::uint64_t last_updated_ms = 0;  // "lastUpdatedMs" / "last_updated_ms"
  std::string outbound{};             // the rule action's name
  std::string engine{};
  std::string format{};
  std::string strategy{};  // the entry's own rule mode; empty: the store's
  std::string name{};      // the rule set's name
  std::string behavior{};  // "domain" or "ipcidr": a rule-set file, not a document
  std::vector<std::string> cached_dns_servers{};  // "cachedDnsServers" / "cached_dns_servers"

  bool operator==(const RemoteRuleEntryFfi&) const = default;
};

struct RemoteRuleStore {
  std::vector<RemoteRuleEntryFfi> entries;  // in stored order
  std::string strategy;                     // "merge" or "replaceAll"; empty: merge

  bool operator==(const RemoteRuleStore&) const = default;
};

// A store object, or else a bare array of entries (empty strategy); nothing
// for the empty text or anything unreadable.
[[nodiscard]] std::optional<RemoteRuleStore> parse_remote_rule_store(std::string_view text);
// Compact JSON: "entries" then "strategy", every entry field under its
// written name.
[[nodiscard]] std::string remote_rule_store_json(const RemoteRuleStore& store);

// Never fails: an unreadable store is the legacy file's content (moved into
// the encrypted store, the legacy file then deleted), else an empty store.
// Rewrites and saves GitHub web-view URLs. Writes nothing when neither file
// exists.
[[nodiscard]] RemoteRuleStore load_remote_rule_store(const std::filesystem::path& dir);
// internal_unexpected when the text cannot be encrypted or written.
[[nodiscard]] std::expected<void, CoreError> save_remote_rule_store(
    const std::filesystem::path& dir, const RemoteRuleStore& store);

// Trims every entry's URL and turns GitHub web-view URLs into raw-content
// ones; when anything changed, drops entries whose URL repeats an earlier
// one and saves the store (a failed save is logged; the store in memory
// keeps the new URLs).
void migrate_blob_urls(const std::filesystem::path& dir, RemoteRuleStore& store);

// "https://github.com/o/r/blob/b/p" (or http://) -> the raw-content URL of
// that file, query and fragment kept; any other URL unchanged.
[[nodiscard]] std::string github_blob_to_raw(std::string_view url);

// A copy of the operator's rule sources, taken under the cell's lock.
[[nodiscard]] std::vector<ClashRulesSource> clone_clash_rules_sources(QueltCore& core);

}  // namespace quelt
