/*
 * Makes a unique directory under TMPDIR, or under /tmp when TMPDIR is unset or empty, and the
 * destructor deletes it with everything inside. The helpers write and read whole files and fail
 * the current test instead of throwing.
 */
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

namespace quelt::testing {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/quelt-test-XXXXXX";
  // mkdtemp replaces the XXXXXX in place, so pattern becomes the path of the directory it made.
  if (::mkdtemp(pattern.data()) == nullptr) {
    // Nothing sensible can follow without a directory.
    std::perror(("mkdtemp " + pattern).c_str());
    std::abort();
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Errors are ignored, since a destructor must not throw.
  std::filesystem::remove_all(path_, ignored);
}

void write_text_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing flushes the file, so a failed write shows up in the stream state checked next.
  out.close();
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

std::string read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return {};
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace quelt::testing
