/*
 * Forwards every PreProxySeam call to the borrowed pre-proxy manager, adding no logic of its own.
 */
#include "core/pre_proxy_manager_seam.h"

namespace quelt {

std::vector<node::StandardNode> PreProxyManagerSeam::integration_nodes() {
  return manager_.integration_nodes();
}

std::uint16_t PreProxyManagerSeam::standalone_port() { return manager_.standalone_port(); }

void PreProxyManagerSeam::prepare_integration() { manager_.prepare_integration(); }

// The core argument is dropped here and in switch_to_standalone, since the manager's calls take no
// core.
void PreProxyManagerSeam::mark_integrated(std::uint16_t port, QueltCore& /*core*/) {
  manager_.mark_integrated(port);
}

void PreProxyManagerSeam::switch_to_standalone(QueltCore& /*core*/) {
  manager_.switch_to_standalone();
}

bool PreProxyManagerSeam::integrated() { return manager_.integrated(); }

void PreProxyManagerSeam::abandon_integration() { manager_.abandon_integration(); }

}  // namespace quelt
