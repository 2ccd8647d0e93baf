/*
 * Names the engine kinds and lists the built-in ones from the one-entry table kBuiltin. Every
 * built-in query reads that table, so a kind added there shows up in all of them.
 */
#include "engine/engine_type.h"

#include <algorithm>
#include <array>

namespace quelt::engine {

namespace {
constexpr std::array<EngineType, 1> kBuiltin{EngineType::Mihomo};
}  // namespace

std::string_view engine_type_name(EngineType type) { return type.display_name(); }

std::string_view engine_type_debug(EngineType type) {
  switch (type) {
    case EngineType::SingBox:
      return "SingBox";
    case EngineType::Xray:
      return "Xray";
    case EngineType::Mihomo:
      return "Mihomo";
  }
  // Reached only for a value outside the enumerators.
  return "?";
}

std::span<const EngineType> builtin_engine_types() { return kBuiltin; }

bool is_builtin_engine(EngineType type) {
  return std::ranges::find(kBuiltin, type) != kBuiltin.end();
}

std::string builtin_engine_types_debug() {
  std::string out = "[";
  for (const EngineType type : kBuiltin) {
    // The size check leaves out the separator before the first name, so one kind gives "[Mihomo]".
    if (out.size() > 1) out += ", ";
    out += engine_type_debug(type);
  }
  out += "]";
  return out;
}

}  // namespace quelt::engine
