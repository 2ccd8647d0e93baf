/*
 * Decides once per process whether this run's new log files are plain text, and builds the
 * standard-error notices the logger set-up prints about a day's file form.
 */
#include "log/plaintext_switch.h"

#include <fmt/format.h>

#include <cstdlib>

namespace quelt {

bool plaintext_switch_value(std::optional<std::string_view> value) {
  // Exact match only: "TRUE", " 1" or "yes" leave the switch off, as does an unset variable.
  return value == "1" || value == "true";
}

bool log_plaintext_switch_init() {
  // A function-local static fixes the value at the first call; later changes to the environment
  // are not seen.
  static const bool on = [] {
    const char* raw = std::getenv("QUELT_LOG_PLAINTEXT");
    return plaintext_switch_value(raw != nullptr ? std::optional<std::string_view>(raw)
                                                 : std::nullopt);
  }();
  return on;
}

std::string plaintext_notice(const std::filesystem::path& file, LogFileForm form) {
  if (form == LogFileForm::Plain) {
    return fmt::format(
        "[quelt-log] QUELT_LOG_PLAINTEXT 已开启：本次运行日志以明文写入 {}，勿在生产环境使用\n",
        file.native());
  }
  return fmt::format(
      "[quelt-log] QUELT_LOG_PLAINTEXT 已开启，但今天的日志 {} "
      "已按加密格式创建，本次运行仍加密写入；"
      "明文从下一个新建的日志文件开始（明天的日志，或本文件满 48 MiB 轮转后），勿在生产环境使用\n",
      file.native());
}

std::string plaintext_kept_notice(const std::filesystem::path& file) {
  return fmt::format(
      "[quelt-log] QUELT_LOG_PLAINTEXT 未开启，但今天的日志 {} "
      "已以明文开始，本次运行继续以明文写入该文件；"
      "加密从下一个新建的日志文件开始（明天的日志，或本文件满 48 MiB 轮转后）\n",
      file.native());
}

}  // namespace quelt
