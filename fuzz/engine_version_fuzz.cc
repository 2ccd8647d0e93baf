// What an engine binary prints for its version flag comes from an outside
// program: whatever bytes it produces, the reading must not crash, and a
// version it reports is either read by the pattern ("v" and digits), one of
// the fixed texts, or a token taken from the first line.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/engine_version.h"
#include "fuzz/fuzz_target.h"
#include "platform/unicode.h"

QUELT_FUZZ_TARGET(engine_version_fuzz) {
  // The probe decodes the output lossily before reading it.
  const std::string output =
      quelt::unicode::from_utf8_lossy(std::string_view(reinterpret_cast<const char*>(data), size));
  const quelt::engine::VersionReading reading = quelt::engine::read_engine_version(output);
  using Source = quelt::engine::VersionReading::Source;
  switch (reading.source) {
    case Source::FirstLine:
    case Source::FullOutput:
      if (!reading.version.starts_with('v')) std::abort();
      break;
    case Source::VersionUnknown:
      if (reading.version != "unknown") std::abort();
      break;
    case Source::PreRelease:
      if (reading.version.empty() || reading.first_line.find(reading.version) == std::string::npos)
        std::abort();
      break;
    case Source::PreReleaseNoToken:
      if (reading.version != "prerelease") std::abort();
      break;
    case Source::None:
      if (!reading.version.empty()) std::abort();
      break;
  }
  if (output.find(reading.first_line) == std::string::npos) std::abort();
  return 0;
}
