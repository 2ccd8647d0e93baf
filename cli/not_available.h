#pragma once
// The one line a command that this build does not carry yet prints.

#include <string_view>

namespace quelt::cli {

// "  ❌ {what}: not available yet\n" on standard error.
void print_not_available(std::string_view what);

}  // namespace quelt::cli
