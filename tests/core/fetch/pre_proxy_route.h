#pragma once
// Makes a test core's pre-proxy answer "http://127.0.0.1:{port}", as when
// the main engine serves the pre-proxy there, so that outgoing fetches go
// through a test proxy on that port.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "core/quelt_core.h"

namespace quelt::core_testing {

inline void route_pre_proxy_to(QueltCore& core, std::uint16_t port) {
  resilience::PreProxyManager& manager = core.pre_proxy_manager();
  ASSERT_TRUE(manager
                  .apply_config(R"({"enabled":true,"forced":false,"nodes":[{"name":"a","type":"ss",)"
                                R"("server":"198.51.100.1","port":8388}]})")
                  .has_value());
  manager.prepare_integration();
  manager.mark_integrated(port);
}

}  // namespace quelt::core_testing
