#pragma once
// The shell wrapper printed by `shell-init`: a function named like the
// program that compares the proxy marker before and after each run of the
// real program and exports, backs up and restores the proxy variables of
// the user's shell accordingly (the program cannot change its parent
// shell's environment itself).

#include <optional>
#include <string>
#include <string_view>

namespace quelt::cli {

// What stands on standard error when the program's name cannot be used.
inline constexpr std::string_view kUnsafeProgramNameLine =
    "  ❌ 程序名含有 shell 不能安全使用的字符（只允许 A-Z a-z 0-9 . _ -，且不以 - 开头），"
    "请改名后再运行 shell-init\n";

// True when `name` may stand in the wrapper: the user evals the wrapper, so
// the name is limited to [A-Za-z0-9._-], not empty and not starting with "-".
bool is_safe_program_name(std::string_view name);

// The wrapper for `program_name`, which reads the marker at
// "$HOME/.{program_name}/.proxy-port" (HOME expanded by the shell); empty
// for a name that is not safe.
std::optional<std::string> shell_wrapper_text(std::string_view program_name);

}  // namespace quelt::cli
