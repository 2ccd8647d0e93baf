#pragma once
// Finding the shell wrapper line `eval "$(NAME shell-init)"` in the text of
// a user's shell start-up file, and the text without it.
//
// The file is the user's own, so the reading is narrow: a line goes only
// when it is exactly that command (blanks around it allowed) and its
// neighbours show that it stands on its own. After an opener (`then`, `do`,
// `{`, `&&`, a trailing backslash ...) or before a closer (`fi`, `done`,
// `}` ...) it may be the whole body of a block or the second half of a
// chain, and taking it out would leave a syntax error or glue the next
// command onto the previous one; such a line stays, as does every other line
// that mentions `NAME shell-init` (a guarded one-liner, an alias), and the
// caller tells the user where it is. Every byte of the lines kept stays as it
// was, line endings (CRLF included) and a missing final line feed too.
//
// Pure: no files, no state.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quelt::cli {

struct WrapperLines {
  std::string kept{};                     // the text without the removed lines
  std::size_t removed = 0;                // how many lines were taken out
  std::vector<std::size_t> left_lines{};  // 1-based numbers of lines that still mention it
};

WrapperLines take_out_wrapper_lines(std::string_view text, std::string_view program_name);

// "NAME shell-init": the text any mention of the wrapper holds.
std::string wrapper_marker(std::string_view program_name);

}  // namespace quelt::cli
