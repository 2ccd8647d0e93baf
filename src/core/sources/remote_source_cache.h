#pragma once
// The on-disk cache of remote sub-configuration documents, shared by every
// process of the account that uses the same temporary directory: the
// directory "quelt-remote-cache-<uid>" in $TMPDIR ("/tmp" when unset; an
// empty value makes it relative to the working directory), one per account
// so that every account of a machine can have one. Per URL:
// - the cache file, named by the URL's stable hash: the last successful
//   response body in the storage encryption; never deleted;
// - the failure marker (the cache file's path plus ".fail"), empty, whose
//   age is the time since the URL last failed; removed by a success.
// Ages are whole seconds since the last modification. Everything is written
// through the store writer, so a reader sees an old or a new whole file.
//
// A shared temporary directory lets other accounts plant links that a root
// run would write through, or forge cached bodies (the storage key ships in
// the program). So the directory is used only when it is a real directory
// (not a link) owned by the given account that neither group nor others may
// write; it is created 0700 when missing. Anything else there means no cache
// and no markers for that fetch, with one WARN.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quelt {

// A fetched document larger than this is a failed fetch.
inline constexpr std::size_t kMaxRemoteBodyBytes = std::size_t{4} * 1024 * 1024;
// A cached body at most this old is used without a request.
inline constexpr std::uint64_t kRemoteCacheFreshSecs = 300;
// A failure at most this old stops requests to its URL.
inline constexpr std::uint64_t kRemoteFailureTtlSecs = 90;

// $TMPDIR/quelt-remote-cache-<owner>.
[[nodiscard]] std::filesystem::path remote_cache_dir(std::uint32_t owner);
// The cache file of `url` (hashed exactly as given) in the directory of
// `owner`: SipHash-1-3 with zero keys over the URL's bytes and one 0xFF
// byte, in lower-case hex without leading zeros.
[[nodiscard]] std::filesystem::path remote_cache_path(std::string_view url, std::uint32_t owner);
// Whole seconds since the file's last modification (links followed); none
// when it cannot be examined or the time lies in the future.
[[nodiscard]] std::optional<std::uint64_t> file_age_secs(const std::filesystem::path& path);

// A cached body that may be reused, with its age.
struct StaleBody {
  std::string text;
  std::uint64_t age_secs = 0;
};

class RemoteSourceCache {
 public:
  // The cache directory of `owner`, created 0700 when missing, when it is
  // private to `owner`; none when it is not (one WARN) or cannot be made
  // (silently).
  [[nodiscard]] static std::optional<RemoteSourceCache> open(std::uint32_t owner);

  // The decrypted cached body of `url` when its file has an age and holds a
  // body (not blank, not the legacy failure sentinel, decryptable, within
  // the size cap).
  [[nodiscard]] std::optional<StaleBody> stale_body(std::string_view url) const;
  // True when the URL failed at most kRemoteFailureTtlSecs ago: its marker,
  // or a legacy sentinel cache file of that age.
  [[nodiscard]] bool recently_failed(std::string_view url) const;
  // Stores a fetched body (unless its encryption fails: one WARN) and
  // removes the failure marker. File errors are ignored.
  void store(std::string_view url, std::string_view body) const;
  // Writes the failure marker anew. File errors are ignored.
  void mark_failed(std::string_view url) const;

 private:
  explicit RemoteSourceCache(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::filesystem::path file_of(std::string_view url) const;

  std::filesystem::path dir_;
};

}  // namespace quelt
