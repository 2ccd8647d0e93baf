/*
 * Finds the engine binary by testing fixed candidates in order and logging each test: the
 * program's own directory (if known), the data directory, then each system directory. If none
 * fits, it asks process::find_in_path with the given PATH value. The first hit wins and later
 * candidates are not tested. A candidate counts only if its status, following symlinks, is a
 * regular file and access(X_OK) succeeds for it.
 */
#include "cli/engine_binary.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>

#include "cli/own_program.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/process.h"

namespace quelt::cli {
namespace {

constexpr std::string_view kTarget = "quelt_cli::commands";

// Because symlinks are followed, a link to an executable file counts. A directory named like the
// engine is rejected by the type test before access is consulted.
bool is_executable_file(const std::filesystem::path& path) {
  auto status = fs::path_status(path, fs::FollowSymlinks::Yes);
  return status && status->type == fs::DirEntry::Type::File && ::access(path.c_str(), X_OK) == 0;
}

// Gives the word used in the per-candidate log lines: present or absent.
std::string_view found_word(bool found) { return found ? "存在" : "不存在"; }

}  // namespace

// Returns nullopt when own_program_file cannot tell where this program lives, which disables the
// program-directory step of the search.
std::optional<std::filesystem::path> own_program_dir() {
  const auto self = own_program_file();
  if (!self) return std::nullopt;
  return self->dir;
}

EngineBinarySearch EngineBinarySearch::of_this_program() {
  // An unset PATH becomes an empty string, so the struct never holds a null pointer.
  const char* path = std::getenv("PATH");
  return {.program_dir = own_program_dir(),
          .system_dirs = {"/usr/local/bin", "/usr/bin"},
          .path_env = path != nullptr ? path : ""};
}

std::optional<std::filesystem::path> find_engine_binary(const std::filesystem::path& data_dir,
                                                        const EngineBinarySearch& search) {
  log::info(kTarget, fmt::format("[引擎] 查找 {} 二进制", kEngineName));
  // Every successful path goes through this lambda, so each hit is logged once in the same form
  // before being returned.
  const auto found = [](const std::filesystem::path& path) {
    log::info(kTarget, fmt::format("[引擎] 二进制已找到: {}", path.string()));
    return std::optional<std::filesystem::path>(path);
  };
  // The program directory is optional and is logged with its own "same directory" line, so it is
  // tested apart from the list below.
  if (search.program_dir) {
    const auto candidate = *search.program_dir / kEngineName;
    const bool ok = is_executable_file(candidate);
    log::info(kTarget,
              fmt::format("[引擎] 检查同目录: {} -> {}", candidate.string(), found_word(ok)));
    if (ok) return found(candidate);
  }
  // The data directory comes before the system directories, so a binary placed there overrides an
  // installed one.
  std::vector<std::filesystem::path> candidates = {data_dir / kEngineName};
  for (const auto& dir : search.system_dirs) candidates.push_back(dir / kEngineName);
  for (const auto& candidate : candidates) {
    const bool ok = is_executable_file(candidate);
    log::info(kTarget,
              fmt::format("[引擎] 检查路径: {} -> {}", candidate.string(), found_word(ok)));
    if (ok) return found(candidate);
  }
  log::info(kTarget, fmt::format("[引擎] 候选路径均未找到, 尝试 which {}", kEngineName));
  if (auto on_path = process::find_in_path(kEngineName, search.path_env)) {
    log::info(kTarget, fmt::format("[引擎] which 找到: {}", on_path->string()));
    return found(*on_path);
  }
  log::warn(kTarget, fmt::format("[引擎] 二进制未找到: {}", kEngineName));
  return std::nullopt;
}

}  // namespace quelt::cli
