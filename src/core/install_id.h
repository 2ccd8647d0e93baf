#pragma once
// The install id: a random UUID (version 4, hyphenated) kept in
// ".install_id" in the data directory, so that one installation reports
// under one id across runs.

#include <string>
#include <string_view>

namespace quelt {

class TelemetryGuard;

// The trimmed content of "{data_dir}/.install_id" when it is readable and
// not blank (the file is left as it is). Otherwise a new id, stored there
// through the atomic store writer (0600); when that fails, WARN
// "[telemetry] install_id 写盘失败，本次启动用临时 id" and the id serves
// this run only. With an active telemetry client, also sets the tag
// device.install_id. Empty only when no random id could be made.
[[nodiscard]] std::string load_or_create_install_id(std::string_view data_dir,
                                                    TelemetryGuard& telemetry);

}  // namespace quelt
