#include "log/plaintext_switch.h"

#include <cstdlib>

#include "log/diagnostics.h"

namespace quelt {

bool plaintext_switch_value(std::optional<std::string_view> value) {
  return value == "1" || value == "true";
}

bool log_plaintext_switch_init() {
  static const bool on = [] {
    const char* raw = std::getenv("QUELT_LOG_PLAINTEXT");
    const bool flag = plaintext_switch_value(raw != nullptr ? std::optional<std::string_view>(raw)
                                                            : std::nullopt);
    if (flag) {
      write_log_diagnostic(
          "[quelt-log] QUELT_LOG_PLAINTEXT 已开启：本次运行日志以明文落盘，勿在生产环境使用\n");
    }
    return flag;
  }();
  return on;
}

}  // namespace quelt
