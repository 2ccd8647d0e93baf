/*
 * Runs the main menu's selection list on the controlling terminal and turns every failure into a
 * process exit, so callers only ever get a chosen index or a cancel.
 */
#include "cli/menu/menu_select.h"

#include <fmt/format.h>

#include "cli/exit_handling.h"
#include "cli/terminal/console_output.h"
#include "cli/terminal/select_list.h"

namespace quelt::cli {

std::optional<std::size_t> menu_select(std::span<const std::string> labels,
                                       std::string_view program_name) {
  auto terminal = PromptTerminal::open_controlling();
  // no_terminal_exit does not return, so terminal is dereferenced below only after a successful
  // open.
  if (!terminal) no_terminal_exit(terminal.error(), program_name);
  auto chosen = select_from_list(*terminal, labels);
  if (chosen) return *chosen;
  // Interrupted only when no Ctrl+C ending took the signal: leave all the same.
  if (chosen.error().kind == PromptError::Kind::Interrupted) exit_with_code(kInterruptedExitCode);
  // Any prompt error other than an interrupt is handled like a missing terminal: the notice, then
  // exit code 1.
  no_terminal_exit(chosen.error(), program_name);
}

void no_terminal_exit(const PromptError& error, std::string_view program_name) {
  print_err(fmt::format(
      "\n"
      "  无法进入交互菜单：当前环境没有可交互终端（{0}）\n"
      "  交互菜单要求 stderr 是终端；输出重定向、cron、systemd、CI、docker -d 都不满足。\n"
      "\n"
      "  非交互场景请直接用子命令：\n"
      "    {1} heartbeat     单次心跳上报\n"
      "    {1} proxy-port    查询当前代理端口（未连接时退出码 1）\n"
      "    {1} update        自更新\n"
      "    {1} uninstall     卸载\n"
      "\n"
      "  若只是重定向了输出，去掉 2> / > 重定向后重跑即可。\n",
      error.message(), program_name));
  exit_with_code(1);
}

}  // namespace quelt::cli
