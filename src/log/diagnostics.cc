/*
 * Writes text to standard error, resuming after partial writes and retrying interrupted ones; an
 * error or zero-byte write drops the rest.
 */
#include "log/diagnostics.h"

#include <unistd.h>

#include <cerrno>

namespace quelt {

void write_log_diagnostic(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace quelt
