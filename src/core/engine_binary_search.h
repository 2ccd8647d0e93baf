#pragma once
// The one search for the engine binary ("mihomo"). Every part that runs or
// stops an engine asks it — the connect, the delay tests and their standby
// engines, the stop and the uninstall — so all of them pick the same file.
// The order, first match wins:
//   1. the stored path (the settings store's or the session's
//      `binary_path`), when given;
//   2. beside this program;
//   3. "{data root}/engines/mihomo", the place the front end's hint names;
//   4. the system's program directories (/usr/local/bin, /usr/bin);
//   5. PATH.
// Only a regular file we may execute counts (symbolic links followed): the
// core keeps a working directory named like the engine in the data
// directory, which a bare existence test would take for the binary.
//
// Logs INFO "[引擎] ..." lines for each candidate. Blocking (file system
// only); thread-safe.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelt {

inline constexpr char kEngineName[] = "mihomo";

// The places searched besides the stored path and the engines directory;
// tests point them into a temporary directory.
struct EngineBinarySearch {
  // The running program's own directory; empty when it cannot be told.
  std::optional<std::filesystem::path> program_dir{};
  std::vector<std::filesystem::path> system_dirs{};
  // A PATH value searched last.
  std::string path_env{};

  // This program's directory, /usr/local/bin and /usr/bin, and $PATH.
  static EngineBinarySearch of_this_program();
};

// "{data root}/engines/mihomo": where a user puts the engine. The program
// never makes a directory there (data_root.h for the data root).
[[nodiscard]] std::filesystem::path engine_install_path(std::string_view data_dir);

// How a stored path counts.
enum class StoredBinary {
  // Only while it names an executable file: what a start runs.
  MustRun,
  // As it is, whenever it is not blank: a stop looks for the processes
  // started from it, also when the file has gone or changed since.
  AsRecorded,
};

// The first candidate in the order above; none when there is none. A blank
// stored path is passed over, and so is one that `stored_use` refuses.
[[nodiscard]] std::optional<std::filesystem::path> find_engine_binary(
    const std::optional<std::string>& stored, std::string_view data_dir,
    const EngineBinarySearch& search, StoredBinary stored_use = StoredBinary::MustRun);

// The first place of the search, in its order (the stored path and each
// PATH entry included), that holds a regular file we may not execute: an
// engine put in place without `chmod +x`, which find_engine_binary passes
// over. None when there is none. Logs nothing.
[[nodiscard]] std::optional<std::filesystem::path> find_engine_file_not_executable(
    const std::optional<std::string>& stored, std::string_view data_dir,
    const EngineBinarySearch& search);

}  // namespace quelt
