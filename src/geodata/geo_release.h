#pragma once
// Releasing the embedded geodata files into the engine's home directory, and
// the copy of the country database from the "geo" directory beside it.
//
// Every file goes through write_geo_asset: a file whose size already
// matches is left alone; otherwise the store writer (fs::AtomicFile) puts
// the content in place, so a failed write leaves the previous file
// untouched. Before writing, stale variants of the file (another letter
// case, "….writing" temporaries of interrupted writers of earlier versions)
// are removed, because the engine could pick the wrong one.
//
// Several writers (two processes, or the generator and the engine start of
// one) may release the same files at once: temporaries are never shared,
// every rename is atomic and all writers write the same bytes. Failures are only
// logged; the boolean results say whether a file is in place.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "geodata/geo_manifest.h"

namespace quelt::geodata {

// Puts `content` at `path` unless a file of exactly that size is there
// (then nothing is written or logged). True when the file is in place.
// `name` is the asset's file name, used in the log.
bool write_geo_asset(const std::filesystem::path& path, std::string_view name,
                     std::string_view content);

// Removes from `dir` the entries that would shadow the asset `name`: files
// whose name differs from it only in ASCII letter case (directories stay),
// and temporaries "{name}.….writing" at least 60 seconds old (younger ones,
// or ones dated in the future, belong to a writer that may still be busy).
// Download temporaries ("….downloading") and everything else stay.
void clean_geo_asset_variants(const std::filesystem::path& dir, std::string_view name);

// True when the manifest records `name` and dir/name exists with the
// recorded size.
bool is_recorded_asset_present(const std::filesystem::path& dir, const GeoManifest& manifest,
                               std::string_view name);

// Creates `dir` (with parents) and writes the always-released embedded files
// that are not in place; a file recorded in the manifest with its current
// size counts as in place whatever the embedded length.
void release_embedded_geo_assets(const std::filesystem::path& dir);

// Writes the embedded "geosite.dat" unless a file of its exact length is
// there (the manifest is not consulted: any other size is replaced). False
// only when the file is not in place afterwards.
bool release_embedded_geosite(const std::filesystem::path& dir);

// One step of the on-demand ensure for a missing asset `name`: "geosite.dat"
// is written from the embedded copy (on failure `release_failures` gets its
// name) and leaves the download list; every other asset stays on it. True
// when the asset is still to be downloaded.
bool ensure_embedded_geosite(const std::filesystem::path& dir, std::string_view name,
                             std::vector<std::string>& release_failures);

// Releases the embedded files into `home`, then copies "geo/country.mmdb"
// from the parent of `home` to home/"Country.mmdb" unless a file of the same
// size is there. A missing source is logged at DEBUG only: the engine then
// fetches its own copy.
void provision_country_mmdb(const std::filesystem::path& home);

}  // namespace quelt::geodata
