#pragma once
// A file of the front end that could not be written, as failure lines name
// it: the file and the system's reason ("/home/u/.quelt-cli/a8f3d2c1: No
// space left on device"). A command whose outcome lives in such a file
// says this instead of a success that would be gone at the next start.

#include <filesystem>
#include <string>

#include "platform/fs.h"

namespace quelt::cli {

struct FileFailure {
  // The file that kept its previous content (or stayed missing).
  std::filesystem::path path{};
  // The system's words, or why the content could not be made.
  std::string reason{};

  // "{path}: {reason}", printable.
  std::string text() const;
};

// The failure of writing `path`, whichever step (a temporary, its
// directory, the rename) the error names.
FileFailure file_failure(const std::filesystem::path& path, const fs::Error& error);

}  // namespace quelt::cli
