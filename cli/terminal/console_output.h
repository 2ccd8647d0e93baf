#pragma once
// The front end's lines to the user: standard output for menus, progress and
// success, standard error for failures and hints. An error line flushes
// standard output first, so the two streams keep their order on one
// terminal. Text that came from outside (a panel, a subscription, a settings
// document, a DNS answer, a report server) goes through printable_text on
// its way into a line: the terminal takes control characters as commands.

#include <string>
#include <string_view>

namespace quelt::cli {

void print_out(std::string_view text);
void print_err(std::string_view text);

// Whether an outside text may break the line it is printed in.
enum class LineBreaks { Drop, Keep };

// `outside` as it may reach a terminal: ill-formed UTF-8 becomes U+FFFD;
// C0 control characters (but "\n" under LineBreaks::Keep), DEL, C1 control
// characters and the bidirectional overrides and isolates (U+202A-U+202E,
// U+2066-U+2069) are left out. Everything else stays as it was, emoji and
// CJK text included.
std::string printable_text(std::string_view outside, LineBreaks breaks = LineBreaks::Drop);

}  // namespace quelt::cli
