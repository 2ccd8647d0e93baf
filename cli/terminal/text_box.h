#pragma once
// Frames drawn around text on the terminal. Their borders line up only when
// the padding counts the columns a terminal gives each character: CJK
// characters and emoji take two, and a symbol that U+FE0F turns into an
// emoji ("⚠️") takes two as well, although on its own it takes one.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quelt::cli {

// The columns `text` takes on a terminal (unicode::display_width, with a
// one-column character followed by U+FE0F counted as two).
std::size_t text_columns(std::string_view text);

// `text` followed by spaces up to `columns` (unchanged when it is wider).
std::string pad_to_columns(std::string_view text, std::size_t columns);

// The lines of a double-line box, without line ends: "  ╔═…╗", one
// "  ║{line}{padding}║" per line, "  ╚═…╝". The inside is as wide as the
// widest line plus one blank column, and never narrower than `min_inside`.
std::vector<std::string> double_box_lines(const std::vector<std::string>& lines,
                                          std::size_t min_inside);

}  // namespace quelt::cli
