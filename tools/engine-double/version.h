#pragma once
// The version the stand-in engine reports: GET /version and "-v". It reads
// as a mihomo release so version parsers see the usual form.

namespace engine_double {

inline constexpr const char* kEngineVersion = "v1.19.0";

}  // namespace engine_double
