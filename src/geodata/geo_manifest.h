#pragma once
// The geodata manifest "geodata_meta.json" in the engine's home directory:
// per asset file this program downloaded, its size and when it was put in
// place, and the download prefix currently preferred. Plain JSON under its
// fixed name (the engine's tools and the generator read it too).
//
// Callers change it only by load, change, save; nobody keeps a copy between
// calls. There is no lock: every save replaces the file by one rename, so a
// reader sees the old or the new document; of two overlapping
// load-change-save sequences the later rename wins.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quelt::geodata {

inline constexpr std::string_view kGeoManifestFileName = "geodata_meta.json";

struct GeoAssetRecord {
  // Length in bytes of the file when it was put in place.
  std::uint64_t size = 0;
  // Wall-clock time of that moment, milliseconds since the Unix epoch (0
  // when the clock read earlier than the epoch).
  std::uint64_t updated_at_ms = 0;

  bool operator==(const GeoAssetRecord&) const = default;
};

struct GeoManifest {
  // One record per asset file name as it lies on disk, in byte order of the
  // names (the order they are written in).
  std::map<std::string, GeoAssetRecord> assets;
  // Absent until the first probe or download.
  std::optional<std::string> preferred_mirror;

  bool operator==(const GeoManifest&) const = default;

  // The manifest of `dir`. A missing, unreadable or invalid file gives the
  // empty manifest, silently: a damaged manifest behaves like a missing one.
  static GeoManifest load(const std::filesystem::path& dir);
  // Replaces the manifest of `dir` through the store writer
  // (fs::AtomicFile). On failure returns the system error's text; the
  // manifest file is then unchanged.
  [[nodiscard]] static std::expected<void, std::string> save(const std::filesystem::path& dir,
                                                             const GeoManifest& manifest);
};

// The document as it is stored: {"assets": {...}, "preferredMirror": ...},
// two-space pretty form, no line break after the final "}".
[[nodiscard]] std::string render_geo_manifest(const GeoManifest& manifest);

// Reads a stored document. nullopt when it is invalid: not an object (or the
// two-element array form), a record missing "size" or "updated_at_ms" or
// holding anything but a u64 there, a key given twice in one object (the
// two spellings "preferredMirror" and "preferred_mirror" count as one key),
// or text after the document. Unknown keys are ignored.
[[nodiscard]] std::optional<GeoManifest> parse_geo_manifest(std::string_view text);

}  // namespace quelt::geodata
