#pragma once
// The engine kinds as the engine manager speaks of them: the node model's
// kinds, with their debug names and the list of kinds built into this
// program (Mihomo alone; the others exist so a request for them can be
// refused by name).

#include <span>
#include <string>
#include <string_view>

#include "node/engine_support.h"

namespace quelt::engine {

using EngineType = node::EngineType;

// "sing-box", "Xray", "mihomo".
[[nodiscard]] std::string_view engine_type_name(EngineType type);
// "SingBox", "Xray", "Mihomo".
[[nodiscard]] std::string_view engine_type_debug(EngineType type);

// The kinds built into this program: Mihomo alone.
[[nodiscard]] std::span<const EngineType> builtin_engine_types();
[[nodiscard]] bool is_builtin_engine(EngineType type);
// The built-in kinds by debug name in brackets: "[Mihomo]".
[[nodiscard]] std::string builtin_engine_types_debug();

}  // namespace quelt::engine
