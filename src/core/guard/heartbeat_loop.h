#pragma once
// The device guard's one long-running task: once an account is logged in
// and the public IP is known, one heartbeat per interval, each verdict
// recorded in `app_manage_result` and the telemetry scope. It ends when its
// stop signal is raised, when the guard stops running or a newer start took
// over (the generation moved on), or when the core's runtime stops it.
//
// The loop borrows the core: it runs as a task of the core's runtime, which
// the core stops before it releases anything else.

#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace quelt {

class QueltCore;
struct HeartbeatVerdict;

// Fixed by the start that spawns the loop.
struct HeartbeatLoopInputs {
  std::string app_id{};
  std::string app_version{};
  std::string user_agent{};                // handed to the public IP services
  std::vector<std::string> report_urls{};  // at least one
  std::string report_prefix{};
  std::uint64_t interval_secs = 60;
  bool report_ip = false;
  std::string os_version{};
  std::uint64_t generation = 0;
  std::stop_token stop_signal{};  // the start's stop_notify
};

// The task body; `task_stop` is the task's own token.
void app_manage_heartbeat_loop(QueltCore& core, const HeartbeatLoopInputs& inputs,
                               std::stop_token task_stop);

// Which of `token`, `panel_url` and `email` the account text holds as a
// non-empty string; all false for text that is not a JSON object.
struct UserInfoLogin {
  bool token_ok = false;
  bool panel_ok = false;
  bool email_ok = false;
};
[[nodiscard]] UserInfoLogin parse_user_info_cache(std::string_view text);

// Records one verdict at Unix time `now`: a blocking one (not allowed, or
// force_block) sets the guard's blocked_at; then the telemetry tags, extra
// value and breadcrumb, the result record in `app_manage_result` and, when
// blocked, a WARN line.
void record_heartbeat_verdict(QueltCore& core, const HeartbeatVerdict& verdict, std::uint64_t now);

}  // namespace quelt
