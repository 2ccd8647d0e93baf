/*
 * Prints the manual export advice shown when the proxy marker could not be written. The failure
 * lines go to standard error and the advice to standard output, and the export lines carry the
 * given port.
 */
#include "cli/shell/marker_failure_advice.h"

#include <fmt/format.h>

#include "cli/terminal/colors.h"
#include "cli/terminal/console_output.h"

namespace quelt::cli {
namespace {

// Each line gets the reset code before its newline, so the colour does not carry over into the
// next line.
std::string coloured_line(std::string_view colour, std::string_view text) {
  return fmt::format("{}{}{}\n", colour, text, kReset);
}

}  // namespace

void print_marker_failure_advice(std::uint16_t port, std::string_view error) {
  print_out("\n");
  print_err(coloured_line(kRed, fmt::format("  ❌ 代理标记文件写入失败: {}", error)));
  print_err(coloured_line(
      kRed, "     shell wrapper 无法自动 export 代理变量，当前 shell 的流量仍走真实出口！"));
  std::string advice = "\n";
  advice += coloured_line(kYellow, "  请手动 export（仅当前 shell，断开后要自己 unset）：");
  advice += coloured_line(kCyan, fmt::format("    export http_proxy=http://127.0.0.1:{}", port));
  advice += coloured_line(kCyan, fmt::format("    export https_proxy=http://127.0.0.1:{}", port));
  advice += coloured_line(kCyan, fmt::format("    export all_proxy=socks5://127.0.0.1:{}", port));
  advice += "\n";
  print_out(advice);
}

}  // namespace quelt::cli
