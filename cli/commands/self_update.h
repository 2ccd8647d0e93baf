#pragma once
// The self-update from the operator's package: download the tar.gz and its
// detached signature with curl (or wget where only it is installed), accept
// the archive only when the Ed25519 signature checks out under the key built
// into the program, unpack it into a fresh private work directory and run
// the install.sh it holds as root through sudo. Every outcome is reported as
// text (standard output, failures on standard error); the work directory is
// removed on every path.
//
// Each download keeps a time and a size limit (update_download.h); tar
// unpacks the very bytes the signature check accepted (never the file
// again); the installer runs with its package directory, inside the private
// work directory, as its working directory.
//
// Blocks while the downloads, tar, the engine stop and the installer run;
// their terminal output (progress bars, sudo's password prompt) reaches the
// user directly.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/commands/update_download.h"
#include "cli/engine/engine_stop.h"

namespace quelt::cli {

// The core's signature routines, handed in: the key built into the program
// and the check of archive bytes against a signature text under that key.
struct UpdateSignatureCheck {
  std::vector<std::uint8_t> key{};
  std::function<bool(std::string_view archive, std::string_view signature,
                     std::span<const std::uint8_t> key)>
      verify{};
};

struct SelfUpdateSettings {
  std::string program_name{};
  std::filesystem::path data_dir{};  // whose engine is stopped before installing
  UpdateSignatureCheck signature{};
  // Where the private work directory "{program}-update-XXXXXX" is made.
  std::filesystem::path work_parent = "/tmp";
  EngineStopOptions stop{};
  // Far above any real package or signature, so that a stalled or endless
  // server cannot hold the update or fill the disk.
  DownloadLimits archive_limits{.time = std::chrono::minutes(30),
                                .max_bytes = std::size_t{1} << 30};
  DownloadLimits signature_limits{.time = std::chrono::seconds(60), .max_bytes = 64 * 1024};
};

void self_update(std::string_view package_url, const SelfUpdateSettings& settings);

// The URL with "nocache={unix_seconds}" added after "?" (or "&" when it has
// a query already).
std::string with_cache_breaker(std::string_view url, std::int64_t unix_seconds);
// ".sig" before the first "?" (or at the end), then the cache breaker.
std::string signature_url(std::string_view package_url, std::int64_t unix_seconds);

// True when `sh` finds the program (command -v, the name passed as an
// argument, never inside the script).
bool command_exists(std::string_view name);

}  // namespace quelt::cli
