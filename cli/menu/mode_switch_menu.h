#pragma once
// The menu's routing mode switch: the user picks rule, global or direct and
// the core applies it to the running engine (the core keeps the mode; the
// settings store is not written).

#include <optional>
#include <string_view>

#include "core/quelt_core.h"

namespace quelt::cli {

// "rule", "global", "direct" for the first three entries of the list; none
// for "← 返回" and anything past it.
std::optional<std::string_view> mode_of_choice(std::size_t index);

// Shows the list "选择代理模式" (highlight on the first entry whatever the
// mode); a cancel, a failed prompt or "← 返回" changes nothing.
void switch_mode_menu(QueltCore& core);

}  // namespace quelt::cli
