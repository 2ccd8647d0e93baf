/*
 * Shared speed-test helpers choose the engine kind, run the campus probe and settle the control
 * API port. resolve_test_api_port keeps a caller's port only when its Clash API answers; otherwise
 * it hands over to the health component's ensure_test_engine.
 */
#include "core/health/test_engine.h"

#include <string>
#include <vector>

#include "core/engine_probes.h"
#include "core/engine_status.h"
#include "core/quelt_core.h"
#include "core/standby_engine.h"
#include "engine/engine_manager.h"
#include "engine/tun_mode_flag.h"
#include "platform/log.h"
#include "subscription/node_parts.h"

namespace quelt {
namespace {

constexpr std::string_view kTarget = "proxy_ffi::quelt_core::speed_test";

// A probe now would run through an engine that is up, or through TUN.
bool campus_probe_would_use_engine(QueltCore& core) {
  // TUN counts as going through the engine, whatever the engine status is.
  if (engine::tun_mode_active()) return true;
  switch (engine_status(core).kind) {
    case EngineStatus::Kind::Starting:
    case EngineStatus::Kind::Running:
    case EngineStatus::Kind::Stopping:
    case EngineStatus::Kind::Standby:
      return true;
    case EngineStatus::Kind::Idle:
    case EngineStatus::Kind::Error:
      return false;
  }
  return false;
}

}  // namespace

std::optional<engine::EngineType> delay_test_engine_type(QueltCore& core) {
  // A delay-test engine type set in the options overrides the type of the loaded engine.
  if (core.options().delay_test_engine_type) return core.options().delay_test_engine_type;
  return core.read_engine()->engine_type();
}

bool is_xray_engine(QueltCore& core, std::string_view label) {
  if (delay_test_engine_type(core) != engine::EngineType::Xray) return false;
  log::info(kTarget, "xray 无 Clash API 控制面，测速短路", {{"method", std::string(label)}});
  return true;
}

void campus_check_for_nodes(QueltCore& core, std::span<const node::StandardNode> nodes,
                            CampusDomains domains) {
  if (nodes.empty()) return;
  const bool busy = campus_probe_would_use_engine(core);
  // All probes every node without a name filter; otherwise only servers that are host names, not
  // IP literals, are named, and if none are, the probe is skipped.
  if (domains == CampusDomains::All) {
    engine::EngineManager::run_campus_probe(nodes, busy, std::nullopt);
    return;
  }
  std::vector<std::string> names;
  for (const node::StandardNode& node : nodes) {
    if (!subscription::is_ip_literal(node.server)) names.push_back(node.server);
  }
  if (names.empty()) return;
  engine::EngineManager::run_campus_probe(nodes, busy, names);
}

std::expected<std::uint16_t, CoreError> resolve_test_api_port(QueltCore& core,
                                                              std::uint16_t given_port,
                                                              std::string_view nodes_json) {
  if (given_port != 0) {
    // A live given port also counts as a standby use; a dead one is handled as if no port had been
    // given.
    if (clash_api_alive_blocking(core, given_port)) {
      record_standby_use(core.statics());
      return given_port;
    }
    log::info(kTarget, "[测速] 壳给的 Clash API 端口探活失败，改按无端口处理",
              {{"port", static_cast<unsigned>(given_port)}});
  }
  return core.health().ensure_test_engine(core, std::string(nodes_json));
}

}  // namespace quelt
