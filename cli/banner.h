#pragma once
// The start-up banner: the title "{program} v{version}" centred in a double
// box. Sizes count bytes, as the box was always drawn (a title of
// multi-byte characters gets a box sized by its bytes).

#include <cstddef>
#include <string>
#include <string_view>

namespace quelt::cli {

// `count` characters "═".
std::string horizontal_rule(std::size_t count);

// "{program_name} v{version}".
std::string banner_title(std::string_view program_name, std::string_view version);

// The whole banner, blank lines before and after included. The box is 28
// wide for titles under 28 bytes, else the title's length plus 2; an odd
// number of padding spaces puts the extra one on the right.
std::string banner_text(std::string_view title);

}  // namespace quelt::cli
