/*
 * Turns the device guard's status JSON into what the heartbeat prints and its exit code. Text that
 * does not parse gives exit 1 with the reader's message. A boolean false in "allowed" gives exit 2
 * with the matched rule and reason. A status without "blocked_at" gives exit 1. Anything else
 * gives exit 0 with the online count against the limit.
 */
#include "cli/commands/heartbeat_verdict.h"

#include <fmt/format.h>

#include "cli/terminal/console_output.h"
#include "platform/json.h"

namespace quelt::cli {
namespace {

// A missing, non-integer or negative member reads as 0, so the success line still prints, for
// example "在线 0/0".
std::uint64_t count_or_zero(const json::Value& status, std::string_view key) {
  return json::non_negative_integer(json::member(status, key)).value_or(0);
}

std::string text_or(const json::Value& status, std::string_view key, std::string fallback) {
  const json::Value* value = json::member(status, key);
  return value != nullptr && value->is_string() ? value->get<std::string>() : fallback;
}

}  // namespace

HeartbeatVerdict heartbeat_verdict(std::string_view status_json) {
  const auto status = json::parse(status_json);
  if (!status) {
    return {.exit_code = 1,
            .err =
                "  ⚠️  "
                "心跳状态未知（状态解析失败），无法确认设备是否受限\n",
            .parse_error = status.error().text()};
  }
  const json::Value* allowed = json::member(*status, "allowed");
  // Only a boolean false restricts; a missing or non-boolean "allowed" falls through to the next
  // checks.
  if (allowed != nullptr && allowed->is_boolean() && !allowed->get<bool>()) {
    std::string err = fmt::format("  ⚠️  设备使用受限 [{}]\n",
                                  printable_text(text_or(*status, "matched_rule", "device_limit")));
    // The report server's reason may run over several lines.
    const std::string reason = printable_text(text_or(*status, "message", ""), LineBreaks::Keep);
    if (!reason.empty()) {
      err += fmt::format("     原因: {}\n", reason);
    }
    return {.exit_code = 2, .err = std::move(err)};
  }
  // Only the member's presence is checked; any value there counts as a loop verdict.
  if (json::member(*status, "blocked_at") == nullptr) {
    return {.exit_code = 1,
            .err =
                "  ⚠️  "
                "心跳未确认（未收到上报结果），无法确认设备是否受限\n"};
  }
  return {.exit_code = 0,
          .out = fmt::format("  ✅ 上报成功 (在线 {}/{})\n", count_or_zero(*status, "online_count"),
                             count_or_zero(*status, "device_limit"))};
}

}  // namespace quelt::cli
