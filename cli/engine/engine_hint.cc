#include "cli/engine/engine_hint.h"

#include <fmt/format.h>

#include <filesystem>

#include "platform/fs.h"

namespace quelt::cli {

std::string engine_missing_hint(const std::optional<std::string>& /*stored*/,
                                std::string_view data_dir, const EngineBinarySearch& /*search*/) {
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
