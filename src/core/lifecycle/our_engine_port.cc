#include "core/lifecycle/our_engine_port.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <span>
#include <string>

#include "core/lifecycle/engine_data_dir.h"
#include "core/quelt_core.h"
#include "engine/api_port_hint.h"
#include "engine/controller_secret.h"
#include "engine/engine_launch_record.h"
#include "engine/ownership/engine_listener.h"
#include "platform/log.h"

namespace quelt {
namespace {

constexpr std::string_view kTarget = "proxy_ffi::quelt_core::engine";

// Asked without waiting: the engine start runs the group replay while it
// holds the manager, and a start or stop in another thread may take long.
// A busy manager reads as "not known to run", which only costs a judgement.
bool own_engine_known_running(QueltCore& core) {
  const auto manager = core.try_read_engine();
  return manager && (*manager)->state().kind == engine::EngineState::Kind::Running;
}

// The first of `candidates` whose listener is our recorded engine's socket.
std::uint16_t first_judged_ours(std::span<const std::uint16_t> candidates,
                                const std::string& engine_dir, const engine::RecordOwners& owners) {
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const std::uint16_t port = candidates[i];
    if (port == 0 ||
        std::find(candidates.begin(), candidates.begin() + i, port) != candidates.begin() + i) {
      continue;
    }
    const engine::ListenerVerdict verdict =
        engine::judge_loopback_listener(port, engine_dir.c_str(), owners);
    if (verdict == engine::ListenerVerdict::OurEngine) return port;
    if (verdict != engine::ListenerVerdict::Nothing) {
      log::info(kTarget,
                fmt::format("[QueltCore] 控制端口 {} 上不是本程序的引擎，不发控制请求", port));
    }
  }
  return 0;
}

}  // namespace

std::expected<std::uint16_t, CoreError> our_engine_api_port(QueltCore& core) {
  const bool own_running = own_engine_known_running(core);
  std::uint16_t session_port = 0;
  {
    const auto session = core.session.lock_plain();
    if (core.session.poisoned()) {
      engine::set_api_port_hint(0);
      return std::unexpected(CoreError::from_code("internal_lock_poisoned"));
    }
    session_port = session->api_port;
  }
  std::uint16_t port = session_port;
  if (!own_running) {
    // Every start of the built-in engine records itself there.
    const std::string engine_dir = engine_data_dir(core, engine::EngineType::Mihomo);
    const engine::RecordOwners owners = engine::this_run_record_owners();
    const auto launch = engine::live_engine_launch(engine_dir, owners);
    const std::uint16_t candidates[] = {launch ? launch->api_port : std::uint16_t{0}, session_port,
                                        engine::api_port_hint()};
    port = first_judged_ours(candidates, engine_dir, owners);
    if (port != 0) engine::know_controller_secret(port, engine_dir);
  }
  engine::set_api_port_hint(port);
  return port;
}

}  // namespace quelt
