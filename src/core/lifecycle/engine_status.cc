/*
 * Turns the engine manager's state into the status the front end shows. Running becomes Standby
 * while the standby record is active. An Error state is translated by error_status into a core
 * error code, message parameters and a detail string. engine_status reads the manager's state
 * under its read lock and checks the standby flag before that lock is released.
 */
#include "core/lifecycle/engine_status.h"

#include <fmt/format.h>

#include "core/quelt_core.h"

namespace quelt {
namespace {

EngineStatus error_status(const engine::AdapterError& error) {
  using K = engine::AdapterError::Kind;
  // Builds an Error status; each case below supplies only its code, its parameters and its detail.
  auto status = [](std::string code, std::vector<std::string> params, std::string detail) {
    return EngineStatus{.kind = EngineStatus::Kind::Error,
                        .code = std::move(code),
                        .params = std::move(params),
                        .detail = std::move(detail)};
  };
  switch (error.kind) {
    case K::ProcessDied:
      // Example: exit_code -9 gives code engine_process_died, params {"-9"} and detail
      // "process_died(code=-9)".
      return status("engine_process_died", {std::to_string(error.exit_code)},
                    fmt::format("process_died(code={})", error.exit_code));
    case K::StartTimeout:
      return status("engine_start_timeout", {}, "start_timeout");
    case K::BinaryMissing:
      return status("engine_binary_missing", {}, "binary_missing");
    // Shares engine_binary_missing with BinaryMissing; only the detail tells a missing wintun
    // apart.
    case K::WintunMissing:
      return status("engine_binary_missing", {}, "wintun_missing");
    case K::TunConfigWriteFailed:
      return status("engine_start_failed", {}, "tun_config_write_failed: " + error.detail);
    case K::TunStartFailed:
      return status("engine_start_failed", {}, "tun_start_failed: " + error.detail);
    case K::TunExited:
      // The adapter's detail is both the single message parameter and part of the detail text.
      return status("engine_tun_exited", {error.detail}, "tun_exited: " + error.detail);
    case K::StartFailed:
      return status("engine_start_failed", {}, "start_failed: " + error.detail);
    case K::StartRetriesExhausted:
      // The attempt count is the message parameter, for example attempts 3 gives params {"3"}.
      return status("engine_start_retries_exhausted", {std::to_string(error.attempts)},
                    fmt::format("start_retries_exhausted(attempts={})", error.attempts));
    case K::Other:
      return status("engine_start_failed", {}, "other: " + error.detail);
  }
  // Reached only for a kind value outside the listed enumerators; it is reported like Other.
  return status("engine_start_failed", {}, "other: " + error.detail);
}

}  // namespace

EngineStatus engine_status_from_state(const engine::EngineState& state, bool standby_active) {
  using K = engine::EngineState::Kind;
  switch (state.kind) {
    case K::Idle:
      return {.kind = EngineStatus::Kind::Idle};
    case K::Starting:
      return {.kind = EngineStatus::Kind::Starting};
    case K::Running:
      return {.kind = standby_active ? EngineStatus::Kind::Standby : EngineStatus::Kind::Running};
    case K::Stopping:
      return {.kind = EngineStatus::Kind::Stopping};
    case K::Error:
      return error_status(state.error);
  }
  // An unlisted state kind falls back to the default status, which is Idle.
  return {};
}

EngineStatus engine_status(QueltCore& core) {
  const EngineReadAccess engine = core.read_engine();
  const engine::EngineState state = engine->state();
  // The standby flag is read while the engine read guard from above is still held, so the state
  // and the flag come from the same locked span.
  const bool standby_active = core.statics().standby_state.lock_plain()->active;
  return engine_status_from_state(state, standby_active);
}

}  // namespace quelt
