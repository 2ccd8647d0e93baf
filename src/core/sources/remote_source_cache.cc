/*
 * Keeps a per-user on-disk cache of remote source bodies. Each URL maps to a file named by the hex
 * hash of the URL, inside "quelt-remote-cache-{owner}" under TMPDIR or /tmp. The file holds the
 * body encrypted for storage, and its modification time gives its age. A sibling ".fail" file
 * marks a failed fetch. open creates the directory and then refuses it unless it is a real
 * directory owned by `owner` that group and others cannot write. store writes the body atomically
 * and removes the marker, and mark_failed writes the marker.
 */
#include "core/sources/remote_source_cache.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <utility>

#include "foundation/storage_crypto.h"
#include "platform/fs.h"
#include "platform/hash.h"
#include "platform/log.h"
#include "platform/unicode.h"

namespace quelt {
namespace {

constexpr std::string_view kTarget = "proxy_ffi::quelt_core::remote_source";
constexpr std::string_view kCacheDirName = "quelt-remote-cache";
constexpr std::string_view kFailMarkerSuffix = ".fail";
// Older versions wrote this into the cache file instead of a marker; it is
// still recognised, never written.
constexpr std::string_view kLegacyFailSentinel = "__quelt_remote_fail__";
// The stored form of the largest body a fetch accepts: Base64 of its
// ciphertext, which is padded up to the next 16-byte block.
constexpr std::size_t kMaxRemoteCacheFileBytes = 4 * ((kMaxRemoteBodyBytes + 16 + 2) / 3);

std::filesystem::path fail_marker_of(const std::filesystem::path& file) {
  std::filesystem::path marker = file;
  marker += kFailMarkerSuffix;
  return marker;
}

std::optional<std::string> read_cache_file(const std::filesystem::path& file) {
  auto text = fs::read_file(file, kMaxRemoteCacheFileBytes);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The same URL always gives the same name, so calls and processes of one user share an entry.
std::string cache_file_name(std::string_view url) {
  hash::SipHasher13 hasher;
  hasher.write_str(url);
  return fmt::format("{:x}", hasher.finish());
}

}  // namespace

std::filesystem::path remote_cache_dir(std::uint32_t owner) {
  // TMPDIR is used when set, even if empty. Otherwise /tmp.
  const char* base = std::getenv("TMPDIR");
  return std::filesystem::path(base != nullptr ? base : "/tmp") /
         fmt::format("{}-{}", kCacheDirName, owner);
}

std::filesystem::path remote_cache_path(std::string_view url, std::uint32_t owner) {
  return remote_cache_dir(owner) / cache_file_name(url);
}

std::optional<std::uint64_t> file_age_secs(const std::filesystem::path& path) {
  auto modified = fs::modified_time(path);
  if (!modified) return std::nullopt;
  const auto now = std::chrono::system_clock::now();
  // A modification time in the future yields no age, so such a file is treated as absent.
  if (*modified > now) return std::nullopt;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(now - *modified).count());
}

std::optional<RemoteSourceCache> RemoteSourceCache::open(std::uint32_t owner) {
  std::filesystem::path dir = remote_cache_dir(owner);
  (void)fs::create_private_dirs(dir);
  // Symlinks are not followed, so a link placed at this path fails the Directory check.
  auto status = fs::path_status(dir, fs::FollowSymlinks::No);
  if (!status) return std::nullopt;
  const bool private_dir = status->type == fs::DirEntry::Type::Directory &&
                           status->owner == owner && (status->permissions & 0022) == 0;
  if (!private_dir) {
    log::warn(kTarget, fmt::format("[remote_source] 缓存目录不是本用户私有目录,本次不用缓存: {}",
                                   dir.string()));
    return std::nullopt;
  }
  return RemoteSourceCache(std::move(dir));
}

std::filesystem::path RemoteSourceCache::file_of(std::string_view url) const {
  return dir_ / cache_file_name(url);
}

std::optional<StaleBody> RemoteSourceCache::stale_body(std::string_view url) const {
  const std::filesystem::path file = file_of(url);
  const auto age = file_age_secs(file);
  if (!age) return std::nullopt;
  auto stored = read_cache_file(file);
  // The sentinel is checked on the stored text and again after decryption, so a marker written in
  // either form never counts as a body.
  if (!stored || stored->starts_with(kLegacyFailSentinel)) return std::nullopt;
  std::string text = decrypt_for_storage(*stored);
  if (unicode::trim(text).empty() || text.starts_with(kLegacyFailSentinel)) return std::nullopt;
  return StaleBody{.text = std::move(text), .age_secs = *age};
}

bool RemoteSourceCache::recently_failed(std::string_view url) const {
  const std::filesystem::path file = file_of(url);
  // A marker younger than the failure TTL is enough, whatever the cache file holds.
  if (auto marker_age = file_age_secs(fail_marker_of(file));
      marker_age && *marker_age <= kRemoteFailureTtlSecs) {
    return true;
  }
  const auto age = file_age_secs(file);
  // A cache file holding the sentinel counts as a failure only while it is younger than the TTL.
  if (!age || *age > kRemoteFailureTtlSecs) return false;
  auto stored = read_cache_file(file);
  return stored && stored->starts_with(kLegacyFailSentinel);
}

void RemoteSourceCache::store(std::string_view url, std::string_view body) const {
  const std::filesystem::path file = file_of(url);
  // When encryption fails, nothing is written and the previous file stays, but the marker is still
  // removed below.
  if (auto stored = encrypt_for_storage(body); !stored) {
    log::warn(kTarget, fmt::format("[remote_source] 缓存加密失败,本次不落盘: {}", stored.error()));
  } else {
    (void)fs::write_file_atomic(file, *stored);
  }
  (void)fs::remove_file(fail_marker_of(file));
}

// Writes an empty marker. Only its modification time is read, so each new failure restarts the
// TTL.
void RemoteSourceCache::mark_failed(std::string_view url) const {
  (void)fs::write_file_atomic(fail_marker_of(file_of(url)), "");
}

}  // namespace quelt
