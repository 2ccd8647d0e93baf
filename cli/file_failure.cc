/*
 * Builds the printable one-line text naming a file that could not be written and the error's
 * reason.
 */
#include "cli/file_failure.h"

#include "cli/terminal/console_output.h"

namespace quelt::cli {

std::string FileFailure::text() const { return printable_text(path.string() + ": " + reason); }

FileFailure file_failure(const std::filesystem::path& path, const fs::Error& error) {
  return FileFailure{.path = path, .reason = error.reason()};
}

}  // namespace quelt::cli
