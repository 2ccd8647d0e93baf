/*
 * Finds the engine binary by walking one fixed list of candidates (the stored path, the program's
 * directory, the engines directory under the data root, the system directories, then PATH) and
 * logs every check. A second search walks the same list, with every PATH entry included, to find a
 * file that is present but not executable, so a failed search can be explained.
 * engine_search_places builds the shared middle of the list, so both searches keep the same order.
 * EngineBinarySearch supplies the program directory, the system directories and the PATH value;
 * of_this_program reads them from the running process.
 */
#include "core/engine_binary_search.h"

#include <fmt/format.h>

#include <cstdlib>

#include "core/data_root.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/own_program.h"
#include "platform/process.h"
#include "platform/unicode.h"

namespace quelt {
namespace {

constexpr std::string_view kTarget = "quelt_cli::commands";

// The word that ends each candidate's log line, for a hit or a miss.
std::string_view found_word(bool found) { return found ? "存在" : "不存在"; }

// Every successful return of find_engine_binary passes through here, so each hit produces the same
// log line.
std::optional<std::filesystem::path> found(const std::filesystem::path& path) {
  log::info(kTarget, fmt::format("[引擎] 二进制已找到: {}", path.string()));
  return path;
}

// A stored path made only of white space counts as absent, so it is skipped instead of being
// tested as a file.
bool stored_path_given(const std::optional<std::string>& stored) {
  return stored && !unicode::trim(*stored).empty();
}

// A fixed place of the search, with the words its log line starts with.
struct SearchPlace {
  std::filesystem::path path;
  std::string_view check;
};

// Beside the program, the engines directory, the system's directories: the
// places looked at between the stored path and PATH, in order.
std::vector<SearchPlace> engine_search_places(std::string_view data_dir, const EngineBinarySearch& search) {
  // The program directory is added only when it is known; the other places are always added.
  std::vector<SearchPlace> places;
  if (search.program_dir) places.push_back({*search.program_dir / kEngineName, "检查同目录"});
  // The engines directory sits under the resolved data root: data directory "/d/mihomo" gives
  // "/d/engines/mihomo".
  places.push_back({engine_install_path(data_dir), "检查路径"});
  for (const auto& dir : search.system_dirs) places.push_back({dir / kEngineName, "检查路径"});
  return places;
}

}  // namespace

EngineBinarySearch EngineBinarySearch::of_this_program() {
  // getenv gives null when PATH is unset; that case is stored as an empty string, because a
  // std::string cannot be built from a null pointer.
  const char* path = std::getenv("PATH");
  const auto self = process::own_program_file();
  return {.program_dir = self ? std::optional(self->dir) : std::nullopt,
          .system_dirs = {"/usr/local/bin", "/usr/bin"},
          .path_env = path != nullptr ? path : ""};
}

std::filesystem::path engine_install_path(std::string_view data_dir) {
  return std::filesystem::path(resolve_data_root(data_dir)) / "engines" / kEngineName;
}

std::optional<std::filesystem::path> find_engine_binary(const std::optional<std::string>& stored,
                                                        std::string_view data_dir,
                                                        const EngineBinarySearch& search,
                                                        StoredBinary stored_use) {
  log::info(kTarget, fmt::format("[引擎] 查找 {} 二进制", kEngineName));
  if (stored_path_given(stored)) {
    // AsRecorded returns the stored path without touching the file system, so a stop still finds
    // the processes of a binary that has since been deleted or replaced.
    if (stored_use == StoredBinary::AsRecorded) return found(*stored);
    const bool ok = fs::is_executable_file(*stored);
    log::info(kTarget, fmt::format("[引擎] 检查已保存路径: {} -> {}", *stored, found_word(ok)));
    // A stored path that fails the check does not end the search; it falls through to the fixed
    // places.
    if (ok) return found(*stored);
  }
  for (const SearchPlace& place : engine_search_places(data_dir, search)) {
    const bool ok = fs::is_executable_file(place.path);
    log::info(kTarget, fmt::format("[引擎] {}: {} -> {}", place.check, place.path.string(),
                                   found_word(ok)));
    if (ok) return found(place.path);
  }
  log::info(kTarget, fmt::format("[引擎] 候选路径均未找到, 尝试 which {}", kEngineName));
  // PATH is consulted only after every fixed place has failed.
  if (auto on_path = process::find_in_path(kEngineName, search.path_env)) {
    log::info(kTarget, fmt::format("[引擎] which 找到: {}", on_path->string()));
    return found(*on_path);
  }
  log::warn(kTarget, fmt::format("[引擎] 二进制未找到: {}", kEngineName));
  return std::nullopt;
}

std::optional<std::filesystem::path> find_engine_file_not_executable(
    const std::optional<std::string>& stored, std::string_view data_dir,
    const EngineBinarySearch& search) {
  // Unlike find_engine_binary, a non-blank stored path is always listed here, whatever a
  // stored_use would say, and PATH contributes every candidate rather than only the first match.
  std::vector<std::filesystem::path> looked_at;
  if (stored_path_given(stored)) looked_at.emplace_back(*stored);
  // Each place's path is moved out; the temporary list of places is dropped after the loop.
  for (SearchPlace& place : engine_search_places(data_dir, search)) looked_at.push_back(std::move(place.path));
  // A downloaded engine put on PATH keeps its mode 0644 as well.
  for (auto& on_path : process::path_candidates(kEngineName, search.path_env)) {
    looked_at.push_back(std::move(on_path));
  }
  for (const auto& path : looked_at) {
    // Requiring a regular file excludes the engine-named working directory; an executable file
    // would already have been taken by find_engine_binary, so only the non-executable one is
    // reported.
    if (fs::is_regular_file(path) && !fs::is_executable_file(path)) return path;
  }
  return std::nullopt;
}

}  // namespace quelt
