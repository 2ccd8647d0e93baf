#pragma once
// The spawn-related adjustment of the generator options: an engine that
// nobody watches on a terminal (detached, or a TUN engine started through
// sudo by a non-root user) logs at Warning, unless the user chose the
// engine's log level with QUELT_ENGINE_LOG_LEVEL.

#include "config/generator_inputs.h"
#include "engine/engine_type.h"

namespace quelt {

class QueltCore;

// With QUELT_ENGINE_LOG_LEVEL set (valid UTF-8): nothing. Otherwise makes
// sure the engines directory of the core's data root exists, and sets the
// log level to Warning when QUELT_DETACH is exactly "1", or when the
// options ask for TUN and the core's effective uid is not 0.
void engine_spawn_options(const QueltCore& core, config::GenerateOptions& options,
                          engine::EngineType type);

}  // namespace quelt
