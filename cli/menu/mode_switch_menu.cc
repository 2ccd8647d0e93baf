/*
 * Lets the user pick a routing mode and hands it to the core through engine_set_mode, logging the
 * start, the target and the outcome. The list labels and the mode names come from one table, so a
 * list position maps to its mode by index, and the back entry sits just past the table.
 */
#include "cli/menu/mode_switch_menu.h"

#include <fmt/format.h>

#include <array>
#include <string>

#include "cli/failure_lines.h"
#include "cli/terminal/console_output.h"
#include "cli/terminal/select_list.h"
#include "core/engine_entries.h"
#include "platform/log.h"

namespace quelt::cli {
namespace {

constexpr std::string_view kTarget = "quelt_cli";

struct ModeChoice {
  std::string_view label;
  std::string_view mode;
};

constexpr std::array<ModeChoice, 3> kModes{{
    {"规则模式", "rule"},
    {"全局模式", "global"},
    {"直连模式", "direct"},
}};

}  // namespace

std::optional<std::string_view> mode_of_choice(std::size_t index) {
  if (index >= kModes.size()) return std::nullopt;
  return kModes[index].mode;
}

void switch_mode_menu(QueltCore& core) {
  log::info(kTarget, "[配置] 切换模式开始");
  std::vector<std::string> labels;
  for (const ModeChoice& choice : kModes) labels.emplace_back(choice.label);
  labels.emplace_back("← 返回");
  auto terminal = PromptTerminal::open_controlling();
  if (!terminal) return;
  const auto chosen = select_from_list(*terminal, labels, {.prompt = "选择代理模式"});
  // A failed prompt (error) and a cancel (nullopt) both leave without changing anything.
  if (!chosen || !*chosen) return;
  // The back entry is at index 3, past the three-entry table, so it yields no mode and returns at
  // the next check.
  const auto mode = mode_of_choice(**chosen);
  if (!mode) return;

  log::info(kTarget, fmt::format("[配置] 模式切换: 目标={}", *mode));
  const auto switched = engine_set_mode(core, *mode);
  if (!switched) {
    log::error(kTarget, fmt::format("[配置] 模式切换失败: 目标={}, 错误={}", *mode,
                                    to_string(switched.error())));
    print_err(core_failure_text("  ❌ ", "切换失败", switched.error()));
    return;
  }
  // The log and the success line show the mode the core reports back, not the string that was
  // requested.
  log::info(kTarget, fmt::format("[配置] 模式切换成功: →{}", *switched));
  print_out(fmt::format("  ✅ 模式已切换为: {}\n", *switched));
}

}  // namespace quelt::cli
