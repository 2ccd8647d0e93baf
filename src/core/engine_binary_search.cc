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

std::string_view found_word(bool found) { return found ? "存在" : "不存在"; }

std::optional<std::filesystem::path> found(const std::filesystem::path& path) {
  log::info(kTarget, fmt::format("[引擎] 二进制已找到: {}", path.string()));
  return path;
}

}  // namespace

EngineBinarySearch EngineBinarySearch::of_this_program() {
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
  if (stored && !unicode::trim(*stored).empty()) {
    if (stored_use == StoredBinary::AsRecorded) return found(*stored);
    const bool ok = fs::is_executable_file(*stored);
    log::info(kTarget, fmt::format("[引擎] 检查已保存路径: {} -> {}", *stored, found_word(ok)));
    if (ok) return found(*stored);
  }
  std::vector<std::filesystem::path> candidates = {engine_install_path(data_dir)};
  if (search.program_dir) candidates.push_back(*search.program_dir / kEngineName);
  for (const auto& dir : search.system_dirs) candidates.push_back(dir / kEngineName);
  for (const auto& candidate : candidates) {
    const bool ok = fs::is_executable_file(candidate);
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

}  // namespace quelt
