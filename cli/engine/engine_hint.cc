#include "cli/engine/engine_hint.h"

#include <fmt/format.h>

#include <filesystem>

#include "platform/fs.h"
#include "platform/log.h"

namespace quelt::cli {
namespace {

constexpr std::string_view kTarget = "quelt_cli::commands";

}  // namespace

std::string engine_missing_hint(const std::optional<std::string>& stored,
                                std::string_view data_dir, const EngineBinarySearch& search) {
  if (const auto idle = find_engine_file_not_executable(stored, data_dir, search)) {
    log::warn(kTarget, fmt::format("[引擎] 二进制文件不可执行: {}", idle->string()));
    return fmt::format(
        "  ❌ {} 二进制文件不可执行: {}\n"
        "     请设为可执行: chmod +x {}\n",
        kEngineName, idle->string(), idle->string());
  }
  const std::filesystem::path place = engine_install_path(data_dir);
  // The program never makes a directory at the file's own place.
  (void)fs::create_private_dirs(place.parent_path());
  return fmt::format(
      "  ❌ 找不到 {0} 二进制文件\n"
      "     请将 {0} 放到: {1}\n"
      "     并设为可执行: chmod +x {1}\n",
      kEngineName, place.string());
}

}  // namespace quelt::cli
