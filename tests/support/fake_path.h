#pragma once
// Puts a directory of fake programs first on PATH for the life of the object,
// so code that runs a program by name ("sudo", "pgrep", "lsof") finds the
// test's script instead. PATH is restored on destruction. PATH is
// process-wide: tests using this must not run concurrently with other threads
// that spawn programs or read the environment.

#include <filesystem>
#include <string_view>

#include "support/env_guard.h"
#include "support/temp_dir.h"

namespace quelt::testing {

class FakePath {
 public:
  FakePath();
  FakePath(const FakePath&) = delete;
  FakePath& operator=(const FakePath&) = delete;

  // Writes an executable (0755) program `name` with the given text, which
  // starts with its own "#!" line, e.g. "#!/bin/sh\necho fake\n".
  // Returns its path.
  std::filesystem::path add_script(std::string_view name, std::string_view text);

  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  EnvGuard path_guard_;
};

}  // namespace quelt::testing
