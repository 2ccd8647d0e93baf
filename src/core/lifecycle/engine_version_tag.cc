#include "core/lifecycle/engine_version_tag.h"

#include <fmt/format.h>

#include <optional>
#include <vector>

#include "engine/engine_version.h"
#include "platform/log.h"

namespace quelt {

std::string get_version(engine::EngineManager& manager) {
  constexpr std::string_view kTarget = "proxy_ffi::quelt_core::engine";
  std::optional<std::string> binary;
  {
    auto shared = manager.engine().shared()->try_lock();
    if (!shared) {
      log::debug(kTarget,
                 fmt::format("[{}] get_version: try_lock 失败（其它任务持锁），回退到字面量",
                             kEngineVersionFallback));
      return std::string(kEngineVersionFallback);
    }
    if (!(*shared)->last_start) {
      log::debug(kTarget,
                 fmt::format("[{}] get_version: 尚无 config 缓存（引擎未启动过），回退到字面量",
                             kEngineVersionFallback));
      return std::string(kEngineVersionFallback);
    }
    binary = (*shared)->last_start->binary.string();
  }
  // The probe runs the binary: never while holding the engine's state lock.
  if (auto version = engine::detect_binary_version(*binary, {"-v"})) return *version;
  log::debug(kTarget, fmt::format("[{}] get_version: detect_binary_version 返回 None，回退到字面量",
                                  kEngineVersionFallback));
  return std::string(kEngineVersionFallback);
}

}  // namespace quelt
