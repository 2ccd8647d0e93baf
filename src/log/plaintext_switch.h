#pragma once
// The run-time switch QUELT_LOG_PLAINTEXT: "1" or "true" (exactly) makes
// the log files that this run creates plain text. Files that exist keep
// their form either way. For debugging only: plain logs can be read by
// anyone who can read the files.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "log/encrypted_file_writer.h"

namespace quelt {

// The switch's value for a variable's value (nothing: unset).
[[nodiscard]] bool plaintext_switch_value(std::optional<std::string_view> value);

// Reads QUELT_LOG_PLAINTEXT on the first call only (safe against concurrent
// first calls) and returns the flag fixed then.
bool log_plaintext_switch_init();

// What the logger set-up says on standard error when the switch is on,
// given the day's file and the form its lines take: "[quelt-log]
// QUELT_LOG_PLAINTEXT 已开启：本次运行日志以明文写入 {file}，勿在生产环境使用"
// when they go in clear; when the file began enciphered, that it stays so
// and that the clear text starts with the next file the writer creates
// (tomorrow's, or after this one rotates at 48 MiB). With its line end.
[[nodiscard]] std::string plaintext_notice(const std::filesystem::path& file, LogFileForm form);

// What the logger set-up says on standard error when the switch is off but
// the day's file was begun in clear (by a run with the switch on): this run
// goes on writing it in clear, and the next file the writer creates is
// enciphered again. With its line end.
[[nodiscard]] std::string plaintext_kept_notice(const std::filesystem::path& file);

}  // namespace quelt
