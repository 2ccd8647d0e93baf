// The geodata manifest lies in the engine's home directory, where the
// engine's tools and the user may touch it: any text must read as a manifest
// or as invalid, and a manifest read must survive being written and read
// again, since every download does exactly that.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_target.h"
#include "geodata/geo_manifest.h"

QUELT_FUZZ_TARGET(geodata_manifest_fuzz) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto manifest = quelt::geodata::parse_geo_manifest(text);
  if (!manifest) return 0;
  const auto again =
      quelt::geodata::parse_geo_manifest(quelt::geodata::render_geo_manifest(*manifest));
  if (!again || *again != *manifest) __builtin_trap();
  return 0;
}
