#pragma once
// Where the engine binary ("mihomo") is looked for: beside this program,
// in the data directory, in the system's program directories, then on PATH.
// Only a regular file we may execute counts: the core keeps a working
// directory named like the engine in the data directory, which a bare
// existence test would take for the binary.
//
// Logs INFO "[引擎] ..." lines for each candidate (target quelt_cli::commands).

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quelt::cli {

inline constexpr char kEngineName[] = "mihomo";

// The places searched, in order after the data directory's; tests point
// them into a temporary directory.
struct EngineBinarySearch {
  // The running program's own directory; empty when it cannot be told.
  std::optional<std::filesystem::path> program_dir{};
  std::vector<std::filesystem::path> system_dirs{};
  // A PATH value searched last.
  std::string path_env{};

  // This program's directory, /usr/local/bin and /usr/bin, and $PATH.
  static EngineBinarySearch of_this_program();
};

// The directory of the running program's own executable (/proc/self/exe);
// empty when it cannot be read.
std::optional<std::filesystem::path> own_program_dir();

std::optional<std::filesystem::path> find_engine_binary(const std::filesystem::path& data_dir,
                                                        const EngineBinarySearch& search);

}  // namespace quelt::cli
