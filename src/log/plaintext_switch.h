#pragma once
// The run-time switch QUELT_LOG_PLAINTEXT: "1" or "true" (exactly) makes
// the log files that this run creates plain text. Files that exist keep
// their form either way. For debugging only: plain logs can be read by
// anyone who can read the files.

#include <optional>
#include <string_view>

namespace quelt {

// The switch's value for a variable's value (nothing: unset).
[[nodiscard]] bool plaintext_switch_value(std::optional<std::string_view> value);

// Reads QUELT_LOG_PLAINTEXT on the first call only (safe against concurrent
// first calls) and returns the flag fixed then. When it is on, the first
// call prints "[quelt-log] QUELT_LOG_PLAINTEXT 已开启：本次运行日志以明文落盘，
// 勿在生产环境使用" on standard error.
bool log_plaintext_switch_init();

}  // namespace quelt
