#pragma once
// The start-up engine type: the first built-in engine kind, unless the UI
// preferences' "engine_override" names a built-in one.

#include <string_view>

#include "engine/engine_type.h"

namespace quelt {

struct StartupEngine {
  engine::EngineType type;
  // The override named it.
  bool from_override = false;
};

// Reads "engine_override" from the UI preferences of `data_dir` (none when
// data_dir is empty, the file is missing or unreadable, or the key holds no
// text) and logs INFO "启动引擎已确定" with default_engine and
// from_override.
[[nodiscard]] StartupEngine choose_startup_engine(std::string_view data_dir);

}  // namespace quelt
