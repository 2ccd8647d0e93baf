/*
 * Runs the campus-network probe over a node list. While the engine is starting, running, stopping
 * or on standby, it reuses only cached verdicts, because a live probe would travel through that
 * engine. In any other status it probes.
 */
#include "core/lifecycle/campus_pass.h"

#include <optional>

#include "core/lifecycle/engine_status.h"
#include "engine/campus_probe.h"

namespace quelt {

void run_campus_pass(QueltCore& core, std::span<const node::StandardNode> nodes) {
  const EngineStatus::Kind status = engine_status(core).kind;
  const bool engine_up =
      status == EngineStatus::Kind::Starting || status == EngineStatus::Kind::Running ||
      status == EngineStatus::Kind::Stopping || status == EngineStatus::Kind::Standby;
  engine::run_campus_probe(
      nodes, engine_up ? engine::CampusProbeMode::CacheOnly : engine::CampusProbeMode::Probe,
      std::nullopt);
}

}  // namespace quelt
