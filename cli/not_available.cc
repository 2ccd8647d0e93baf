/*
 * Prints the one not-available line on standard error for a command this build lacks.
 */
#include "cli/not_available.h"

#include <fmt/format.h>

#include "cli/console_output.h"

namespace quelt::cli {

void print_not_available(std::string_view what) {
  print_err(fmt::format("  ❌ {}: not available yet\n", what));
}

}  // namespace quelt::cli
