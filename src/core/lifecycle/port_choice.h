#pragma once
// The port choice of an engine start: the requested port when it is free,
// else the next free one a little above it. A port counts as free when the
// given probe says it is not taken (in production the engine's bind probe on
// 127.0.0.1); the answer only holds for the moment it was taken.

#include <cstdint>
#include <functional>
#include <span>

namespace quelt {

// How far above the preferred port the search goes.
inline constexpr std::uint16_t kPortSearchSpan = 40;

// True when the local TCP port is taken.
using PortTakenProbe = std::function<bool(std::uint16_t)>;

// 0 stays 0. Otherwise the preferred port when it is not in `taken` and the
// probe finds it free; else the first of preferred+1 .. preferred+40 (never
// past 65535) that is not in `taken` and is free; else the preferred port
// unchanged.
[[nodiscard]] std::uint16_t pick_free_port(std::uint16_t preferred,
                                           std::span<const std::uint16_t> taken,
                                           const PortTakenProbe& port_taken);

}  // namespace quelt
