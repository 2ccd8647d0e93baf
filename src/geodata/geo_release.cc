/*
 * Releases the embedded geodata files into the engine's home directory and removes leftovers
 * beside them. write_geo_asset skips a file whose size already matches and otherwise writes it
 * atomically. clean_geo_asset_variants removes other-case copies of a name and stale ".writing"
 * temporaries. release_embedded_geo_assets applies both to each always-released asset unless the
 * manifest records it at its present size. ensure_embedded_geosite keeps "geosite.dat" out of
 * downloading, and provision_country_mmdb copies a sibling "geo/country.mmdb" in.
 */
#include "geodata/geo_release.h"

#include <fmt/format.h>

#include <chrono>
#include <system_error>

#include "geodata/embedded_geo_assets.h"
#include "platform/ascii_text.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/unicode.h"

namespace quelt::geodata {
namespace {

constexpr std::string_view kReleaseTarget = "proxy_config::mihomo";
constexpr std::string_view kGeoTarget = "proxy_config::geodata";
// A temporary younger than this may still be filled by another writer.
constexpr auto kWritingGrace = std::chrono::seconds(60);

// The listed type is used unless it is Other; then the entry is examined without following
// symlinks, so a symlink to a directory does not count as a directory.
bool is_directory_entry(const std::filesystem::path& dir, const fs::DirEntry& entry) {
  if (entry.type != fs::DirEntry::Type::Other) return entry.type == fs::DirEntry::Type::Directory;
  auto status = fs::path_status(dir / entry.name, fs::FollowSymlinks::No);
  return status && status->type == fs::DirEntry::Type::Directory;
}

void remove_case_variant(const std::filesystem::path& dir, const std::string& entry,
                         std::string_view name) {
  if (auto removed = fs::remove_existing_file(dir / entry); removed) {
    log::warn(kGeoTarget, "[GeoData] 清掉大小写变体（引擎自行下载的遗留）",
              {{"file", entry}, {"canonical", name}});
  } else {
    log::warn(kGeoTarget, "[GeoData] 大小写变体删除失败，引擎可能先选中它",
              {{"file", entry}, {"error", removed.error().message()}});
  }
}

void remove_stale_writing(const std::filesystem::path& dir, const std::string& entry) {
  auto status = fs::path_status(dir / entry, fs::FollowSymlinks::No);
  if (status) {
    auto now = std::chrono::system_clock::now();
    // A temporary with a future modification time, or one modified under 60 s ago, is kept: one 30
    // s old stays, one 90 s old is removed; an entry whose status cannot be read is removed.
    if (status->modified > now || now - status->modified < kWritingGrace) return;
  }
  if (auto removed = fs::remove_existing_file(dir / entry); removed) {
    log::warn(kGeoTarget, "[GeoData] 清掉中断遗留的写入临时文件", {{"file", entry}});
  } else {
    log::warn(kGeoTarget, "[GeoData] 写入临时文件删除失败",
              {{"file", entry}, {"error", removed.error().message()}});
  }
}

// The directory `home` lies in: "a" for "a/b" and "a/b/"; empty when `home`
// names no entry of a parent (the root).
std::filesystem::path parent_of(const std::filesystem::path& home) {
  // For "a/b/" the file name is empty, so "a/b" is used; "/" has no file name and gives empty; a
  // bare "b" gives ".".
  std::filesystem::path named = home.has_filename() ? home : home.parent_path();
  if (!named.has_filename()) return {};
  auto parent = named.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

}  // namespace

bool write_geo_asset(const std::filesystem::path& path, std::string_view name,
                     std::string_view content) {
  // Only the length is compared: an existing file of the same size counts as current whatever its
  // bytes.
  if (auto size = fs::file_size(path); size && *size == content.size()) return true;
  // A directory creation failure is ignored here; the write below then fails and reports it.
  if (path.has_parent_path()) (void)fs::create_private_dirs(path.parent_path());

  // A failed write or rename leaves no temporary file (AtomicFile).
  if (auto written = fs::write_file_atomic(path, content); !written) {
    log::warn(kReleaseTarget, "[mihomo-rules] ❌ 写入规则文件失败",
              {{"name", name}, {"err", written.error().message()}});
    return false;
  }
  log::info(kReleaseTarget,
            fmt::format("[mihomo-rules] ✅ 释放 {} ({} bytes)", name, content.size()));
  return true;
}

void clean_geo_asset_variants(const std::filesystem::path& dir, std::string_view name) {
  auto entries = fs::list_directory(dir);
  if (!entries) return;
  const std::string temp_prefix = std::string(name) + ".";
  for (const auto& entry : *entries) {
    const std::string& file = entry.name;
    if (!unicode::is_valid_utf8(file)) continue;
    // Same length, different bytes, equal under ASCII case folding, e.g. "GeoSite.dat" for
    // "geosite.dat"; directories are left alone, and names that are not UTF-8 were skipped above.
    if (file.size() == name.size() && file != name && ascii::iequals(file, name)) {
      if (!is_directory_entry(dir, entry)) remove_case_variant(dir, file, name);
    } else if (file.starts_with(temp_prefix) && file.size() >= name.size() + 9 &&
               file.ends_with(".writing")) {
      remove_stale_writing(dir, file);
    }
  }
}

bool is_recorded_asset_present(const std::filesystem::path& dir, const GeoManifest& manifest,
                               std::string_view name) {
  auto record = manifest.assets.find(std::string(name));
  if (record == manifest.assets.end()) return false;
  // Present only when the file exists with exactly the recorded size.
  auto size = fs::file_size(dir / name);
  return size && *size == record->second.size;
}

void release_embedded_geo_assets(const std::filesystem::path& dir) {
  if (auto created = fs::create_private_dirs(dir); !created) {
    log::warn(kReleaseTarget, "[mihomo-rules] 创建目录失败",
              {{"path", dir.string()}, {"err", created.error().message()}});
    return;
  }
  // Loaded once, before the loop, so every asset is checked against the same snapshot.
  const GeoManifest manifest = GeoManifest::load(dir);
  for (const auto& asset : always_released_geo_assets()) {
    clean_geo_asset_variants(dir, asset.name);
    // A write failure is already logged by write_geo_asset, so its result is ignored.
    if (!is_recorded_asset_present(dir, manifest, asset.name)) {
      (void)write_geo_asset(dir / asset.name, asset.name, asset.content);
    }
  }
}

bool release_embedded_geosite(const std::filesystem::path& dir) {
  const auto& geosite = embedded_geosite();
  clean_geo_asset_variants(dir, geosite.name);
  return write_geo_asset(dir / geosite.name, geosite.name, geosite.content);
}

bool ensure_embedded_geosite(const std::filesystem::path& dir, std::string_view name,
                             std::vector<std::string>& release_failures) {
  const auto& geosite = embedded_geosite();
  // Any other name returns true, leaving it for the download path.
  if (name != geosite.name) return true;
  if (!write_geo_asset(dir / geosite.name, geosite.name, geosite.content)) {
    log::error(kGeoTarget, "[GeoData] ❌ 内嵌版释放失败，不再尝试下载", {{"file", geosite.name}});
    // Recorded under the requested name, which equals the embedded name at this point.
    release_failures.emplace_back(name);
  }
  // Never downloaded while the program carries its own copy.
  return false;
}

void provision_country_mmdb(const std::filesystem::path& home) {
  release_embedded_geo_assets(home);
  // For home "/x/app/home" the source is "/x/app/geo/country.mmdb"; a root home has no parent, so
  // nothing is copied.
  const auto parent = parent_of(home);
  if (parent.empty()) return;
  const auto source = parent / "geo" / "country.mmdb";
  const auto target = home / "Country.mmdb";

  if (!fs::file_size(source)) {
    log::debug(kReleaseTarget,
               fmt::format("[mihomo] 内置 country.mmdb 不存在: {}（mihomo 会尝试联网下载）",
                           source.string()));
    return;
  }
  auto source_size = fs::file_size(source);
  if (!source_size) return;
  // A target of the same size is left as is; a target of any other size is overwritten.
  if (auto target_size = fs::file_size(target); target_size && *target_size == *source_size) return;

  std::error_code error;
  // The error_code overload reports failure through `error` instead of throwing.
  std::filesystem::copy_file(source, target, std::filesystem::copy_options::overwrite_existing,
                             error);
  if (error) {
    log::warn(kReleaseTarget, fmt::format("[mihomo] ❌ Country.mmdb 复制失败: {}", error.message()));
    return;
  }
  log::info(kReleaseTarget, fmt::format("[mihomo] ✅ 预置 Country.mmdb ({} 字节) ← {}", *source_size,
                                        source.string()));
}

}  // namespace quelt::geodata
