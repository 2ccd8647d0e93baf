/*
 * Adjusts generator options just before an engine spawn: a valid QUELT_ENGINE_LOG_LEVEL leaves
 * them untouched, otherwise a detached engine or a TUN engine under a non-root effective uid logs
 * at Warning.
 */
#include "core/lifecycle/engine_spawn_options.h"

#include <cstdlib>

#include "core/quelt_core.h"
#include "engine/detach_log.h"
#include "platform/unicode.h"

namespace quelt {

void engine_spawn_options(const QueltCore& core, config::GenerateOptions& options,
                          engine::EngineType /*type*/) {
  if (const char* level = std::getenv("QUELT_ENGINE_LOG_LEVEL");
      level != nullptr && unicode::validate_utf8(level)) {
    return;
  }
  (void)engines_dir(core.data_dir());
  const bool detached = engine::detach_mode_enabled();
  if (detached || (options.tun_pref && core.options().effective_uid() != 0)) {
    options.log_level = config::EngineLogLevel::Warning;
  }
}

}  // namespace quelt
