/*
 * Runs the user's engine start in place of any standby test engine. A standby generation read
 * under a short lock decides whether stop_standby_engine runs first, and its failure ends the call
 * before any start. engine_start then runs with LAN sharing taken from the session. After a
 * success the standby record is voided by bumping its generation. engine_start_entry is the locked
 * front door; start_formal_engine expects the caller to hold engine_lifecycle_lock already.
 */
#include "core/lifecycle/engine_start_entry.h"

#include <mutex>
#include <optional>
#include <utility>

#include "core/quelt_core.h"
#include "core/standby/standby_engine.h"
#include "platform/log.h"

namespace quelt {
namespace {

constexpr std::string_view kTarget = "proxy_ffi::quelt_core::engine";

// The generation of the active standby engine, or none.
std::optional<std::uint64_t> active_standby_generation(QueltCore& core) {
  // The guard lives only inside this function, so standby_state is unlocked again before the
  // caller stops the standby engine.
  const auto standby = core.statics().standby_state.lock_plain();
  if (!standby->active) return std::nullopt;
  return standby->generation;
}

}  // namespace

std::expected<void, CoreError> start_formal_engine(QueltCore& core, EngineStartRequest request) {
  if (const auto generation = active_standby_generation(core)) {
    log::info(kTarget, "[standby] 正式连接开始，先停待机引擎");
    // A failed standby stop is returned unchanged and no formal start is tried.
    if (auto stopped = stop_standby_engine(core, *generation); !stopped) return stopped;
  }
  request.no_lan = false;
  auto started = engine_start(core, request);
  if (!started) return started;
  // Read again after the start. Only a record still marked active is voided, and the generation
  // bump makes anything holding the old generation stale.
  auto standby = core.statics().standby_state.lock_plain();
  if (standby->active) {
    standby->active = false;
    standby->last_use.reset();
    ++standby->generation;
    log::info(kTarget, "[standby] 正式引擎已启动，待机标记与看门狗一并作废");
  }
  return started;
}

std::expected<void, CoreError> engine_start_entry(QueltCore& core, EngineStartRequest request) {
  std::lock_guard lifecycle(core.statics().engine_lifecycle_lock);
  return start_formal_engine(core, std::move(request));
}

}  // namespace quelt
