#pragma once
// The remote rule body cache: the last text fetched of every remote rule
// document with the time of the fetch, so that the refresh reuses a young
// body and falls back to an old one when a download fails. One encrypted
// JSON file, "b41d7e0c9a25.c3ec", in the directory the caller gives (the
// data root):
//   {"docs":{URL:{"fetchedMs":ms,"body":text},...}}
// ("fetched_ms" is read as well). Any error in the text makes the whole
// cache unreadable, and an unreadable cache is an empty one; the file
// stays as it is until the next save replaces it.
//
// No state in memory and no lock: the refresh loads it once, changes its
// copy and saves it back; each save replaces the file whole.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "foundation/core_error.h"
#include "platform/json.h"

namespace quelt {

inline constexpr std::string_view kRemoteRuleCacheFileName = "b41d7e0c9a25.c3ec";
// A larger file reads as unreadable.
inline constexpr std::size_t kRemoteRuleCacheMaxBytes = std::size_t{128} << 20;

struct CachedDoc {
  std::uint64_t fetched_ms = 0;  // Unix time of the fetch, in milliseconds
  std::string body;              // the document as fetched

  bool operator==(const CachedDoc&) const = default;
};

struct RemoteRuleCache {
  // Rule document URL, as the refresh keys it -> its last body.
  std::map<std::string, CachedDoc> docs;

  bool operator==(const RemoteRuleCache&) const = default;
};

// The plain JSON text; of a URL given twice the later body counts.
[[nodiscard]] std::expected<RemoteRuleCache, json::JsonError> parse_remote_rule_cache(
    std::string_view text);
// Compact JSON, "fetchedMs" before "body" in each document.
[[nodiscard]] std::string remote_rule_cache_json(const RemoteRuleCache& cache);

// Never fails: a missing file is an empty cache; one that does not decrypt
// or parse is an empty cache and a WARN line.
[[nodiscard]] RemoteRuleCache load_remote_rule_cache(const std::filesystem::path& dir);
// internal_unexpected when the text cannot be encrypted or written.
[[nodiscard]] std::expected<void, CoreError> save_remote_rule_cache(
    const std::filesystem::path& dir, const RemoteRuleCache& cache);

}  // namespace quelt
