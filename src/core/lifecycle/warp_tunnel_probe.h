#pragma once
// A diagnostic of the WireGuard (WARP) custom exit after an engine start:
// logs what the control API says about the main group and the exit, then
// tries up to three delay tests through the exit and logs whether the
// tunnel works. It changes nothing and nothing waits for it.

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>

#include "platform/runtime.h"

namespace quelt {

struct WarpProbeOptions {
  // A plain-HTTP URL that answers 204 No Content.
  std::string probe_url = "http://cp.cloudflare.com/generate_204";
  // Pause before the first delay test and after each failed one.
  std::chrono::milliseconds pause{3000};
};

// The probe itself, on the calling thread; a stop request ends it early.
void probe_warp_tunnel(std::uint16_t api_port, const WarpProbeOptions& options,
                       std::stop_token stop = {});

// Starts the probe as a detached task of `runtime` (it ends with the
// runtime at the latest).
void spawn_warp_tunnel_probe(runtime::Runtime& runtime, std::uint16_t api_port,
                             WarpProbeOptions options);

}  // namespace quelt
