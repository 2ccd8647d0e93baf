#pragma once
// The checks a downloaded geodata file must pass, while it still lies under
// its temporary name, before it may replace an asset: its size lies within
// the asset's bounds, its start is not an HTML or XML page (a mirror's error
// or captcha page), and a short test of its format passes. The checks only
// read the file; the caller removes a refused one.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "geodata/geo_asset_spec.h"

namespace quelt::geodata {

// Decoded output past which a rule-set frame is refused (128 MiB).
inline constexpr std::uint64_t kMrsDecodeLimit = 128ull * 1024 * 1024;

// Success, or the reason as a text that begins with the asset's name:
// "ASN.mmdb 只有 10 字节，低于下限 4194304", "geosite.dat 返回的是 HTML 页面，不是数据库",
// "ASN.mmdb 缺少 MaxMind 标记，文件损坏或被截断", ... Operating system errors
// follow their context after ": ".
[[nodiscard]] std::expected<void, std::string> validate_geo_asset(
    const GeoAssetSpec& spec, const std::filesystem::path& path);
// The same checks of an open file (a pending store writer's descriptor):
// reads from its start and leaves the file position anywhere.
[[nodiscard]] std::expected<void, std::string> validate_geo_asset_fd(const GeoAssetSpec& spec,
                                                                     int fd);

// Decodes the first zstd frame read from `fd` (positioned at the file's
// start) and returns the rule-set behaviour byte (0 or 1) when the content
// begins with a mihomo rule-set header; nullopt when the file is no such
// frame, fails to decode, or decodes to 128 MiB or more.
[[nodiscard]] std::optional<std::uint8_t> check_mrs_header(int fd);

// True when the MaxMind DB metadata marker (0xAB 0xCD 0xEF "MaxMind.com")
// occurs anywhere in the bytes.
[[nodiscard]] bool find_maxmind_marker(std::string_view bytes);

}  // namespace quelt::geodata
