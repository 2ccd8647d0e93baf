/*
 * Writes text as is to stdout or stderr, flushing stdout before any error text.
 */
#include "cli/console_output.h"

#include <cstdio>

namespace quelt::cli {

void print_out(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

void print_err(std::string_view text) {
  std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace quelt::cli
