/*
 * Derives a store's on-disk name from a hash of its directory and logical name, and moves files
 * from legacy readable names to those hashed names. It also recognizes engine-specific data
 * directories so callers can step up to the shared parent. Only the migration touches the disk or
 * logs, always under kTarget.
 */
#include "foundation/file_names.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "platform/fs.h"
#include "platform/hash.h"
#include "platform/log.h"

namespace quelt {
namespace {

constexpr std::string_view kTarget = "proxy_config::filenames";

// Legacy stores are small settings files; anything larger is not one of them.
constexpr std::size_t kMaxLegacyFileBytes = 16 * 1024 * 1024;

// Removes every trailing '/', so "/d", "/d/" and "/d//" hash alike. "/" becomes empty, which
// leaves only the logical name in the hash input.
std::string_view strip_trailing_slashes(std::string_view dir) {
  while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  return dir;
}

std::string join(std::string_view dir, std::string_view name) {
  // Unlike the hash input, join keeps the directory as given and adds a '/' only when none ends
  // it, so "/d/" and "/d" both give one separator.
  if (!dir.empty() && dir.back() == '/') return fmt::format("{}{}", dir, name);
  return fmt::format("{}/{}", dir, name);
}

}  // namespace

std::string opaque_file_name(std::string_view dir, std::string_view logical_name) {
  std::string hashed(strip_trailing_slashes(dir));
  hashed += logical_name;
  const std::uint64_t h = hash::fnv1a_64_with_32bit_params(hashed);
  // Bits 16 to 31 of the hash are dropped; the result is always 13 characters (8 hex digits, a
  // point, 4 hex digits).
  return fmt::format("{:08x}.{:04x}", static_cast<std::uint32_t>(h >> 32),
                     static_cast<std::uint16_t>(h & 0xffff));
}

std::string opaque_file_path(std::string_view dir, std::string_view logical_name) {
  return fmt::format("{}/{}", strip_trailing_slashes(dir), opaque_file_name(dir, logical_name));
}

void migrate_legacy_file_name(std::string_view dir, std::string_view legacy_name,
                              std::string_view logical_name) {
  const std::string opaque = opaque_file_name(dir, logical_name);
  const std::string legacy_path = join(dir, legacy_name);
  const std::string new_path = join(dir, opaque);
  // An existing file at the opaque name is never overwritten. So a repeated call, or a store
  // already written under the new name, leaves the legacy file alone.
  if (!fs::exists(legacy_path) || fs::exists(new_path)) return;

  log::info(kTarget, "[filenames] 迁移历史明文配置文件名到不透明哈希",
            {{"legacy_name", legacy_name}, {"new_path", new_path}});

  std::error_code ec;
  // The error_code overload reports failure instead of throwing, for example when the rename would
  // cross file systems.
  std::filesystem::rename(legacy_path, new_path, ec);
  if (!ec) {
    log::info(kTarget, fmt::format("[filenames] 已迁移 {} -> {}", legacy_name, opaque));
    return;
  }
  log::warn(kTarget, fmt::format("[filenames] 迁移重命名失败 ({} -> {}): {}", legacy_name, opaque,
                                 ec.message()));

  // The copy goes through the store writer, so a failure leaves no partial
  // file at the new path that would block a later migration.
  auto bytes = fs::read_file(legacy_path, kMaxLegacyFileBytes);
  // A read failure, including a file over 16 MiB, leaves the legacy file where it is.
  if (!bytes) return;
  // The legacy file is removed only after the new file is fully written. If that removal fails,
  // the leftover copy is skipped on later calls by the existence check above.
  if (!fs::write_file_atomic(new_path, *bytes)) return;
  (void)fs::remove_file(legacy_path);
  log::info(kTarget, fmt::format("[filenames] 已迁移 (复制方式) {} -> {}", legacy_name, opaque));
}

std::optional<std::string_view> engine_dir_parent(std::string_view path) {
  constexpr std::array<std::string_view, 3> kEngineDirs = {"mihomo", "xray", "sing-box"};
  const std::string_view trimmed = strip_trailing_slashes(path);
  const std::size_t slash = trimmed.rfind('/');
  const std::string_view last =
      slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
  bool engine_dir = false;
  for (std::string_view name : kEngineDirs) engine_dir = engine_dir || last == name;
  if (!engine_dir) return std::nullopt;
  // A bare engine name has no parent component, so the result is the empty view, which
  // normalize_engine_data_dir turns into ".".
  if (slash == std::string_view::npos) return std::string_view();
  // For "d//mihomo" the slice is "d/", which is stripped to "d".
  const std::string_view parent = strip_trailing_slashes(trimmed.substr(0, slash));
  // Only the root's own "/" was stripped.
  if (parent.empty()) return trimmed.substr(0, 1);
  return parent;
}

std::string normalize_engine_data_dir(std::string_view path) {
  const std::optional<std::string_view> parent = engine_dir_parent(path);
  if (!parent) return std::string(path);
  // A bare relative name lives in the current directory.
  if (parent->empty()) return ".";
  return std::string(*parent);
}

}  // namespace quelt
