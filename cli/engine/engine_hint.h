#pragma once
// What a user reads when the engine search (core/engine_binary_search.h)
// found no engine to run: where to put one.

#include <optional>
#include <string>
#include <string_view>

#include "core/engine_binary_search.h"

namespace quelt::cli {

// The lines for standard error, each ending in "\n":
//   "  ❌ 找不到 mihomo 二进制文件", "     请将 mihomo 放到: {place}",
//   "     并设为可执行: chmod +x {place}", place being engine_install_path,
//   whose directory this call makes (the user's `cp` needs it).
std::string engine_missing_hint(const std::optional<std::string>& stored,
                                std::string_view data_dir, const EngineBinarySearch& search);

}  // namespace quelt::cli
