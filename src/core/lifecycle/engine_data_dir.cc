/*
 * Maps an engine kind to its directory name and makes that directory below the resolved data root.
 * The core overload only supplies the core's data directory.
 */
#include "core/lifecycle/engine_data_dir.h"

#include <filesystem>

#include "core/data_root.h"
#include "core/ui_prefs.h"
#include "core/quelt_core.h"
#include "platform/fs.h"

namespace quelt {

std::string_view engine_dir_name(engine::EngineType type) {
  switch (type) {
    case engine::EngineType::SingBox:
      return "sing-box";
    case engine::EngineType::Xray:
      return "xray";
    case engine::EngineType::Mihomo:
      return "mihomo";
  }
  // A value outside the three enumerators falls back to the mihomo directory.
  return "mihomo";
}

std::string engine_data_dir(std::string_view data_dir, engine::EngineType type) {
  const std::filesystem::path dir =
      std::filesystem::path(resolve_data_root(data_dir)) / engine_dir_name(type);
  // The engine's own start reports a directory it cannot use.
  (void)fs::create_private_dirs(dir);
  return dir.string();
}

std::string engine_data_dir(const QueltCore& core, engine::EngineType type) {
  return engine_data_dir(core.data_dir(), type);
}

}  // namespace quelt
