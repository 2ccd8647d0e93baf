/*
 * Builds the geodata parts of the engine document and stocks the data directory with the files
 * they point to. prepare_geodata runs at the start, releasing embedded assets and choosing the
 * download base. rule_file_prefix and rule_providers give the local rule-set paths, and geox_url
 * gives the download addresses. After the YAML is written, release_geosite_if_used scans it.
 */
#include "config/geo_references.h"

#include <fmt/format.h>

#include <filesystem>

#include "geodata/geo_download.h"
#include "geodata/geo_manifest.h"
#include "geodata/geo_release.h"
#include "geodata/geosite_usage.h"
#include "platform/unicode.h"

namespace quelt::config {
namespace {

// Removes every trailing slash: "a//" becomes "a", and "///" becomes "".
std::string_view strip_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

json::OrderedValue file_provider(std::string_view behavior, std::string path) {
  json::OrderedValue provider = json::OrderedValue::object();
  provider["type"] = "file";
  provider["behavior"] = behavior;
  provider["path"] = std::move(path);
  provider["format"] = "mrs";
  return provider;
}

}  // namespace

std::string geox_base_from(std::string_view download_base) {
  return fmt::format("{}/MetaCubeX/meta-rules-dat/releases/download/latest/",
                     strip_trailing_slashes(download_base));
}

std::string prepare_geodata(const std::optional<std::string>& data_dir) {
  std::string base(kDirectGeoBase);
  // Without a data directory nothing is released and the direct base is always used.
  if (data_dir) {
    const std::filesystem::path dir(*data_dir);
    geodata::release_embedded_geo_assets(dir);
    geodata::GeoManifest manifest = geodata::GeoManifest::load(dir);
    // A preferred mirror that is_known_mirror rejects is ignored, and the direct base stays.
    if (manifest.preferred_mirror && geodata::is_known_mirror(*manifest.preferred_mirror)) {
      base = *manifest.preferred_mirror;
    }
  }
  return geox_base_from(base);
}

std::string rule_file_prefix(const std::optional<std::string>& data_dir) {
  if (!data_dir) return "./";
  // Example: "/srv/q//" gives "/srv/q/".
  return fmt::format("{}/", strip_trailing_slashes(*data_dir));
}

json::OrderedValue rule_providers(std::string_view prefix) {
  json::OrderedValue providers = json::OrderedValue::object();
  // Each path is the prefix followed directly by the file name, so the prefix must end in "/",
  // which rule_file_prefix always provides.
  providers["geoip-cn"] = file_provider("ipcidr", fmt::format("{}geoip-cn.mrs", prefix));
  providers["geosite-cn"] = file_provider("domain", fmt::format("{}geosite-cn.mrs", prefix));
  providers["geosite-category-ads-all"] =
      file_provider("domain", fmt::format("{}geosite-category-ads-all.mrs", prefix));
  return providers;
}

json::OrderedValue geox_url(std::string_view geox_base) {
  json::OrderedValue urls = json::OrderedValue::object();
  urls["asn"] = fmt::format("{}GeoLite2-ASN.mmdb", geox_base);
  urls["geoip"] = fmt::format("{}geoip.dat", geox_base);
  urls["geosite"] = fmt::format("{}geosite.dat", geox_base);
  urls["mmdb"] = fmt::format("{}geoip.metadb", geox_base);
  return urls;
}

void release_geosite_if_used(std::string_view yaml, const std::optional<std::string>& data_dir) {
  if (!data_dir) return;
  // Scans line by line and stops at the first line that uses geosite, so geosite.dat is released
  // at most once. Its result is discarded because this step is best effort.
  while (!yaml.empty()) {
    const std::size_t end = yaml.find('\n');
    const std::string_view line = yaml.substr(0, end);
    if (geodata::line_uses_geosite(unicode::trim(line))) {
      (void)geodata::release_embedded_geosite(std::filesystem::path(*data_dir));
      return;
    }
    // A last line with no newline has been checked already, so the loop ends here.
    if (end == std::string_view::npos) break;
    yaml.remove_prefix(end + 1);
  }
}

}  // namespace quelt::config
