/*
 * Decides whether a failed engine start deserves one more try without the merged remote rules. It
 * judges by the error's kind and by markers in its text that point to causes rules cannot produce.
 */
#include "core/lifecycle/start_retry_policy.h"

#include <array>
#include <span>

#include "engine/detach_log.h"
#include "platform/log.h"

namespace quelt {
namespace {

constexpr std::array<std::string_view, 4> kTunFailureMarkers = {
    "engine_reports_tun_disabled", "engine_tun_error", "engine_tun_status_unknown",
    "tun_iface_not_up"};

// This is a substring match, so a marker anywhere in the detail counts, for example "start:
// engine_tun_error (code 3)".
bool names_tun_failure(std::string_view detail) {
  for (std::string_view marker : kTunFailureMarkers) {
    if (detail.find(marker) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

bool start_failure_may_come_from_remote_rules(const engine::EngineError& error) {
  using Kind = engine::EngineError::Kind;
  switch (error.kind) {
    case Kind::StartFailed:
      if (names_tun_failure(error.text)) {
        log::info("proxy_ffi::quelt_core::engine",
                  "[engine_start] TUN 失败与远程规则无关，不做摘除重试");
        return false;
      }
      // The engine's own words say a port is taken: no rule set can cause that.
      if (engine::find_bind_failure_line(std::span(&error.text, 1))) {
        log::info("proxy_ffi::quelt_core::engine",
                  "[engine_start] 端口被占用与远程规则无关，不做摘除重试");
        return false;
      }
      return true;
    case Kind::ConfigError:
    case Kind::ProcessExited:
      return true;
    // Every other error kind is treated as unrelated to remote rules.
    default:
      return false;
  }
}

bool retry_without_remote_rules(const engine::EngineError& error, std::string_view disabled_reason,
                                std::size_t merged_entries) {
  // All three conditions must hold. For example, a ConfigError gives false when remote rules are
  // already disabled with a reason, or when zero entries were merged.
  return start_failure_may_come_from_remote_rules(error) && disabled_reason.empty() &&
         merged_entries > 0;
}

}  // namespace quelt
