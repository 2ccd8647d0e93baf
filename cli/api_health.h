#pragma once
// Whether something answers on the engine's control port: a TCP connect to
// 127.0.0.1 within 200 ms, closed at once. Logs the check (INFO) and a
// silent port (WARN) under quelt_cli::commands.

#include <cstdint>

namespace quelt::cli {

bool api_health_check(std::uint16_t port);

}  // namespace quelt::cli
