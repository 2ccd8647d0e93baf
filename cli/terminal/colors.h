#pragma once
// The colours of the front end's hints and warnings (bold, as ANSI SGR
// sequences); every coloured text ends with kReset.

#include <string_view>

namespace quelt::cli {

inline constexpr std::string_view kRed = "\x1b[1;31m";
inline constexpr std::string_view kCyan = "\x1b[1;36m";
inline constexpr std::string_view kYellow = "\x1b[1;33m";
inline constexpr std::string_view kReset = "\x1b[0m";

}  // namespace quelt::cli
