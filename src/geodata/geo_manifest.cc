/*
 * Reads and writes the geodata manifest document. read_manifest accepts either an object, whose
 * prefix key may be spelled two ways, or the positional array form, and hands each asset map to
 * read_assets, which refuses repeated names. load reads at most 1 MiB and turns any failure into
 * the empty manifest. save renders the object form and writes it through an atomic file write.
 */
#include "geodata/geo_manifest.h"

#include <utility>

#include "platform/fs.h"
#include "platform/json.h"
#include "platform/json_reader.h"

namespace quelt::geodata {
namespace {

using json::JsonError;
using json::Next;
using json::Source;

// Far beyond any real manifest (a handful of records); a larger file is
// not ours and reads as damaged.
constexpr std::size_t kMaxManifestBytes = 1024 * 1024;

// Built once, on first call, as a function-local static whose initialization C++ makes
// thread-safe, then shared by every record read.
const json::Record<GeoAssetRecord>& record_reader() {
  static const json::Record<GeoAssetRecord> reader =
      json::Record<GeoAssetRecord>("struct GeoAssetRecord")
          .field("size", &GeoAssetRecord::size)
          .field("updated_at_ms", &GeoAssetRecord::updated_at_ms);
  return reader;
}

// An object of records; unlike json::read_map, a repeated name is refused.
std::expected<std::map<std::string, GeoAssetRecord>, JsonError> read_assets(Source& source) {
  // Peeking first lets a non-object value fail with a rejection that names "a map".
  auto next = source.peek();
  if (!next) return std::unexpected(std::move(next.error()));
  if (*next != Next::Map) return std::unexpected(json::reject(source, "a map"));
  std::map<std::string, GeoAssetRecord> assets;
  auto done = source.map([&](json::MapAccess& access) -> std::expected<void, JsonError> {
    for (;;) {
      auto key = access.next_key();
      if (!key) return std::unexpected(std::move(key.error()));
      // An empty key marks the end of the object, which ends the loop successfully.
      if (!*key) return {};
      std::string name(**key);
      // The name is checked before its value is read, so {"ASN.mmdb":{…},"ASN.mmdb":{…}} fails at
      // the second key.
      if (assets.contains(name)) return std::unexpected(json::duplicate_field(name));
      auto at = access.value();
      if (!at) return std::unexpected(std::move(at.error()));
      auto record = record_reader().read(**at);
      if (!record) return std::unexpected(std::move(record.error()));
      // The contains check above guarantees this emplace inserts.
      assets.emplace(std::move(name), *record);
    }
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return assets;
}

// Shared by the object and array forms, so both read the prefix the same way.
std::expected<std::optional<std::string>, JsonError> read_mirror(Source& source) {
  return json::read_optional(source, [](Source& s) { return json::read_string(s); });
}

std::expected<GeoManifest, JsonError> read_manifest(Source& source) {
  auto next = source.peek();
  if (!next) return std::unexpected(std::move(next.error()));
  GeoManifest manifest;
  if (*next == Next::Map) {
    // One flag per field enforces at most one occurrence; both spellings of the prefix share
    // seen_mirror, so {"preferredMirror":"a","preferred_mirror":"b"} is refused.
    bool seen_assets = false;
    bool seen_mirror = false;
    auto done = source.map([&](json::MapAccess& access) -> std::expected<void, JsonError> {
      for (;;) {
        auto key = access.next_key();
        if (!key) return std::unexpected(std::move(key.error()));
        if (!*key) return {};
        const std::string name(**key);
        // The value is taken before dispatch so an unknown key's value can still be skipped below.
        auto at = access.value();
        if (!at) return std::unexpected(std::move(at.error()));
        if (name == "assets") {
          if (std::exchange(seen_assets, true)) return std::unexpected(json::duplicate_field(name));
          auto assets = read_assets(**at);
          if (!assets) return std::unexpected(std::move(assets.error()));
          manifest.assets = std::move(*assets);
        } else if (name == "preferredMirror" || name == "preferred_mirror") {
          // Both spellings name one field.
          if (std::exchange(seen_mirror, true)) {
            // The error always names the camel-case spelling, whichever spelling was repeated.
            return std::unexpected(json::duplicate_field("preferredMirror"));
          }
          auto mirror = read_mirror(**at);
          if (!mirror) return std::unexpected(std::move(mirror.error()));
          manifest.preferred_mirror = std::move(*mirror);
        } else if (auto skipped = (*at)->skip(); !skipped) {
          return skipped;
        }
      }
    });
    if (!done) return std::unexpected(std::move(done.error()));
    return manifest;
  }
  if (*next == Next::Seq) {
    // The positional form: [assets, preferred prefix], missing elements
    // keeping their defaults.
    auto done = source.seq([&](json::SeqAccess& access) -> std::expected<void, JsonError> {
      auto first = access.next();
      if (!first) return std::unexpected(std::move(first.error()));
      // An empty element marks the end of the array: [] gives the empty manifest, and [assets]
      // leaves the prefix absent.
      if (*first == nullptr) return {};
      auto assets = read_assets(**first);
      if (!assets) return std::unexpected(std::move(assets.error()));
      manifest.assets = std::move(*assets);
      auto second = access.next();
      if (!second) return std::unexpected(std::move(second.error()));
      if (*second == nullptr) return {};
      auto mirror = read_mirror(**second);
      if (!mirror) return std::unexpected(std::move(mirror.error()));
      manifest.preferred_mirror = std::move(*mirror);
      return {};
    });
    if (!done) return std::unexpected(std::move(done.error()));
    return manifest;
  }
  // Any other top-level value, such as a string, number or null, is rejected.
  return std::unexpected(json::reject(source, "struct GeoManifest"));
}

}  // namespace

std::string render_geo_manifest(const GeoManifest& manifest) {
  // json::Value keeps keys in byte order, the order they are stored in, and
  // inserts in logarithmic time where an ordered value would search every key.
  json::Value assets = json::Value::object();
  // std::map yields the names in byte order, the order json::Value keeps, so the output lists them
  // sorted.
  for (const auto& [name, record] : manifest.assets) {
    assets[name] = {{"size", record.size}, {"updated_at_ms", record.updated_at_ms}};
  }
  json::Value document = json::Value::object();
  document["assets"] = std::move(assets);
  // An absent prefix is written as an explicit null, so the key is always present.
  document["preferredMirror"] =
      manifest.preferred_mirror ? json::Value(*manifest.preferred_mirror) : json::Value(nullptr);
  return json::dump_pretty(document);
}

std::optional<GeoManifest> parse_geo_manifest(std::string_view text) {
  // The error detail is dropped; callers only learn that the text was invalid.
  auto manifest = json::read_text(text, read_manifest);
  if (!manifest) return std::nullopt;
  return std::move(*manifest);
}

GeoManifest GeoManifest::load(const std::filesystem::path& dir) {
  // A missing file, a read error, or a file over kMaxManifestBytes all give the empty manifest.
  auto text = fs::read_file(dir / kGeoManifestFileName, kMaxManifestBytes);
  if (!text) return {};
  return parse_geo_manifest(*text).value_or(GeoManifest{});
}

std::expected<void, std::string> GeoManifest::save(const std::filesystem::path& dir,
                                                   const GeoManifest& manifest) {
  if (auto written =
          fs::write_file_atomic(dir / kGeoManifestFileName, render_geo_manifest(manifest));
      !written) {
    // Only the error's text leaves this function; the error's kind is not passed on.
    return std::unexpected(written.error().message());
  }
  return {};
}

}  // namespace quelt::geodata
