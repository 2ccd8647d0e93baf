#pragma once
// The device guard's start, stop and status. A start reads the appManage
// configuration (the `deviceLimit` object of the application
// configuration), stores its interval and encryption settings in the
// process-wide guard state, routes the report hosts DIRECT, makes sure of
// the machine's fingerprint and spawns the heartbeat loop on the core's
// runtime (ending one that runs). A stop ends the loop. Status texts are
// compact JSON objects, keys in alphabetical order:
//   {"status":"started"}   {"status":"disabled"}   {"status":"stopped"}
//   {"reason":"no appManage in config","status":"disabled"}
//   {"status":"not_running"}   {"status":"idle"}
//   {"allowed":true,"status":"running"} (app_manage_result after a start)
//
// All calls are synchronous and return without waiting for the loop.

#include <expected>
#include <string>
#include <string_view>

#include "foundation/core_error.h"

namespace quelt {

class QueltCore;

// {"status":"started"} with the loop spawned, or {"status":"disabled"}
// when `enabled` is off (nothing else changes). Fails with
// config_parse_failed when `config_json` is not JSON (nothing changes), or
// when it lacks usable report URLs or a report prefix or `app_id` is empty
// (after the interval, encryption settings and report hosts were stored).
// A machine without fingerprint still starts; its loop refuses to report.
[[nodiscard]] std::expected<std::string, CoreError> start_app_manage(QueltCore& core,
                                                                     std::string_view app_id,
                                                                     std::string_view app_version,
                                                                     std::string_view config_json);

// start_app_manage with the `deviceLimit` object of `app_config_json`, or
// the "no appManage in config" document when there is none.
[[nodiscard]] std::expected<std::string, CoreError> app_manage_start_from_app_config(
    QueltCore& core, std::string_view app_config_json, std::string_view app_id,
    std::string_view app_version);

// Ends a running loop: {"status":"stopped"} (also written into
// app_manage_result), or {"status":"not_running"} when none ran (nothing
// changes). The error side is never used.
[[nodiscard]] std::expected<std::string, CoreError> stop_app_manage(QueltCore& core);

// The guard's latest status or verdict text; {"status":"idle"} before any
// start or when the cell is poisoned.
[[nodiscard]] std::string app_manage_status_json(QueltCore& core);

}  // namespace quelt
