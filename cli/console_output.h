#pragma once
// The front end's lines to the user: standard output for menus, progress and
// success, standard error for failures and hints. An error line flushes
// standard output first, so the two streams keep their order on one
// terminal.

#include <string_view>

namespace quelt::cli {

void print_out(std::string_view text);
void print_err(std::string_view text);

}  // namespace quelt::cli
