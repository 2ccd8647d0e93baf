#pragma once
// Which failed engine starts are tried once more without the merged remote
// rules. Remote rules come from outside and a bad one can make the engine
// refuse its configuration or die on start; TUN failures have other causes
// and are never retried.

#include <string_view>

#include "engine/engine_error.h"

namespace quelt {

// StartFailed, ConfigError and ProcessExited may come from the remote
// rules; a StartFailed whose detail names a TUN failure
// ("engine_reports_tun_disabled", "engine_tun_error",
// "engine_tun_status_unknown", "tun_iface_not_up") does not (INFO line
// "[engine_start] TUN 失败与远程规则无关，不做摘除重试").
[[nodiscard]] bool start_failure_may_come_from_remote_rules(const engine::EngineError& error);

// The retry applies when the failure may come from remote rules, remote
// rules are not switched off yet (`disabled_reason` empty) and at least one
// remote rule entry was merged into the configuration.
[[nodiscard]] bool retry_without_remote_rules(const engine::EngineError& error,
                                              std::string_view disabled_reason,
                                              std::size_t merged_entries);

}  // namespace quelt
