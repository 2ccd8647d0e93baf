#pragma once
// Where an engine kind keeps its data (configuration, geodata, secret):
// "{data root}/{kind's directory}" with the directory names "sing-box",
// "xray" and "mihomo".

#include <string>
#include <string_view>

#include "engine/engine_type.h"

namespace quelt {

class QueltCore;

// "sing-box", "xray", "mihomo".
[[nodiscard]] std::string_view engine_dir_name(engine::EngineType type);

// The kind's directory below the data root of `data_dir`, created (0700,
// with missing parents) when missing; a failure to create it is ignored.
[[nodiscard]] std::string engine_data_dir(std::string_view data_dir, engine::EngineType type);
[[nodiscard]] std::string engine_data_dir(const QueltCore& core, engine::EngineType type);

}  // namespace quelt
