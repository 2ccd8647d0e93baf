#pragma once
// Which version an engine executable is: it is run with its version flag
// ("-v" for mihomo, "version" for sing-box and Xray, nothing else on the
// command line, no shell) and the version is read out of what it prints.
//
// The probe never fails as an error: a missing executable, a failed start, a
// run past the time limit (the child is killed and reaped) and an output
// without a version all end as "no version", each with its log line. The
// exit status plays no part. Output beyond kVersionOutputMaxBytes per stream
// is ignored.
//
// Synchronous: the calling thread waits for the whole run. No shared state.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine_type.h"

namespace quelt::engine {

inline constexpr std::chrono::milliseconds kVersionProbeLimit{5000};
inline constexpr std::size_t kVersionOutputMaxBytes = 1024 * 1024;

// How a version was read from an output (for the log line that says so).
struct VersionReading {
  enum class Source {
    FirstLine,          // the pattern in the first line: "v" + digits
    VersionUnknown,     // the first line says "version unknown": "unknown"
    PreRelease,         // a pre-release token of the first line, as written
    PreReleaseNoToken,  // a pre-release word without its own token: "prerelease"
    FullOutput,         // the pattern anywhere in the output: "v" + digits
    None,               // nothing found: empty text
  };
  Source source = Source::None;
  std::string version{};   // the result text; empty for None
  std::string first_line{};  // up to the first line feed, CR dropped, trimmed
};

// Reads a version from what the executable printed (standard output
// followed directly by standard error). The pattern is a word boundary, an
// optional "v", then three or four dot-separated groups of decimal digits
// (Unicode digits and word characters count); the first line is tried
// first, then the pre-release markers, then the whole output. Pure.
[[nodiscard]] VersionReading read_engine_version(std::string_view output);

// Runs `path` with the flag of `kind` and reads its version; the empty text
// for none. Target "proxy_engine::updater", tag "[EngineUpdater]".
[[nodiscard]] std::string detect_binary_version_at(const std::filesystem::path& path,
                                                   EngineType kind,
                                                   std::chrono::milliseconds limit =
                                                       kVersionProbeLimit);

// The kind is mihomo when `flags` is exactly {"-v"}; otherwise Xray when the
// path contains "xray", else sing-box. The flags serve only this choice: the
// command line comes from the kind. Nothing when nothing exists at the path
// or no version is found. Target "proxy_engine::engine", tag "[engine]".
[[nodiscard]] std::optional<std::string> detect_binary_version(
    const std::string& path, const std::vector<std::string>& flags,
    std::chrono::milliseconds limit = kVersionProbeLimit);

}  // namespace quelt::engine
