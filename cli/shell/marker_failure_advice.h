#pragma once
// What a system-proxy connect prints instead of its usual hint when the
// proxy marker could not be written: the shell wrapper cannot export the
// proxy variables by itself, so the user is told to export them by hand.

#include <cstdint>
#include <string_view>

namespace quelt::cli {

// A blank line on standard output, two red failure lines naming `error` on
// standard error, then the yellow heading and the three cyan export lines
// for 127.0.0.1:`port` on standard output.
void print_marker_failure_advice(std::uint16_t port, std::string_view error);

}  // namespace quelt::cli
