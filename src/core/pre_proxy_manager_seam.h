#pragma once
// The engine lifecycle's door to the core's own pre-proxy manager: every
// call goes straight to the manager, whose engine work runs on the core's
// runtime through the engine context it was made with.

#include "core/pre_proxy_seam.h"
#include "resilience/pre_proxy_manager.h"

namespace quelt {

class PreProxyManagerSeam final : public PreProxySeam {
 public:
  // Borrows `manager`, which must outlive the seam.
  explicit PreProxyManagerSeam(resilience::PreProxyManager& manager) : manager_(manager) {}

  std::vector<node::StandardNode> integration_nodes() override;
  std::uint16_t standalone_port() override;
  void prepare_integration() override;
  void mark_integrated(std::uint16_t port, QueltCore& core) override;
  void switch_to_standalone(QueltCore& core) override;
  bool integrated() override;
  void abandon_integration() override;

 private:
  resilience::PreProxyManager& manager_;
};

}  // namespace quelt
