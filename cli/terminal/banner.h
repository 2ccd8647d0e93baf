#pragma once
// The start-up banner: the title "{program} v{version}" centred in a double
// box. Sizes count terminal columns (text_box.h), so a program name of CJK
// characters or emoji still meets the right border.

#include <cstddef>
#include <string>
#include <string_view>

namespace quelt::cli {

// `count` characters "═".
std::string horizontal_rule(std::size_t count);

// "{program_name} v{version}".
std::string banner_title(std::string_view program_name, std::string_view version);

// The whole banner, blank lines before and after included. The box is 28
// wide for titles under 28 columns, else the title's width plus 2; an odd
// number of padding spaces puts the extra one on the right.
std::string banner_text(std::string_view title);

}  // namespace quelt::cli
