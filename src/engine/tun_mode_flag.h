#pragma once
// The process-wide TUN flag: true while an engine of the owning engine
// manager runs in TUN mode. The engine start, the configuration rebuild, the
// pre-proxy and the campus-network probe read it (probing through a TUN
// engine would measure the tunnel, not the network).
//
// Set by EngineManager::start after a TUN start succeeded; cleared by the
// exit monitor and the TUN readiness check when a TUN engine is found dead,
// by EngineManager::stop, and by the core's forced cleanup. Only a manager
// with owns_tun_flag touches it. Lock-free; any thread.

namespace quelt::engine {

[[nodiscard]] bool tun_mode_active();
void set_tun_mode_active(bool active);

}  // namespace quelt::engine
