#pragma once
// The engine version a start reports to telemetry: the version the engine
// binary of the last start prints, or the literal "mihomo" when it cannot be
// told without waiting (the engine's state is busy), no start is known yet,
// or the binary reports none.

#include <string>

#include "engine/engine_manager.h"

namespace quelt {

inline constexpr std::string_view kEngineVersionFallback = "mihomo";

// Never waits for the engine's state lock; runs "binary -v" (bounded) when
// the last start's binary is known. DEBUG line for each fallback.
[[nodiscard]] std::string get_version(engine::EngineManager& manager);

}  // namespace quelt
