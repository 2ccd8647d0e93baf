#pragma once
// What the heartbeat subcommand tells about the device guard's status once
// its wait is over: restricted (exit 2), reported (0), or not known (1) when
// the status does not read as JSON or holds no verdict of the heartbeat
// loop (only a loop's verdict carries `blocked_at`; the start's own status
// {"allowed":true,"status":"running"} does not). Pure.

#include <string>
#include <string_view>

namespace quelt::cli {

struct HeartbeatVerdict {
  int exit_code = 1;
  std::string out{};  // for standard output
  std::string err{};  // for standard error
  // The reader's message when the status was not JSON.
  std::string parse_error{};
};

[[nodiscard]] HeartbeatVerdict heartbeat_verdict(std::string_view status_json);

}  // namespace quelt::cli
