#pragma once
// The engine document's references to geodata: the three local rule-set
// providers, the `geox-url` download addresses, and the built-in files the
// generator puts into the engine's data directory so that the references
// resolve.
//
// Writing into the data directory is best effort: failures are ignored and
// the engine fetches or reports what is missing.

#include <optional>
#include <string>
#include <string_view>

#include "platform/json.h"

namespace quelt::config {

// The direct download base (no mirror).
inline constexpr std::string_view kDirectGeoBase = "https://github.com";

// "{base without trailing '/'}/MetaCubeX/meta-rules-dat/releases/download/latest/".
[[nodiscard]] std::string geox_base_from(std::string_view download_base);

// At the start of a generation: with a data directory, releases the
// built-in rule sets and GeoIP database into it and takes the manifest's
// preferred mirror when it is a known one. Returns the geox base.
[[nodiscard]] std::string prepare_geodata(const std::optional<std::string>& data_dir);

// "{data_dir without trailing '/'}/" ("/" for an empty or all-slash text);
// "./" without a data directory.
[[nodiscard]] std::string rule_file_prefix(const std::optional<std::string>& data_dir);

// geoip-cn, geosite-cn and geosite-category-ads-all as local mrs files
// under `prefix`.
[[nodiscard]] json::OrderedValue rule_providers(std::string_view prefix);

// {asn, geoip, geosite, mmdb} download URLs under `geox_base`.
[[nodiscard]] json::OrderedValue geox_url(std::string_view geox_base);

// After writing: releases the built-in geosite.dat into `data_dir` when some
// trimmed line of `yaml` references geosite.
void release_geosite_if_used(std::string_view yaml, const std::optional<std::string>& data_dir);

}  // namespace quelt::config
