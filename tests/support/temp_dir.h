#pragma once
// A fresh directory for one test, removed with everything in it when the
// object goes away (also when an assertion failed). The directory lies under
// $TMPDIR (else /tmp). Pass path() around; never chdir into it: the working
// directory belongs to every thread of the test process.

#include <filesystem>
#include <string>
#include <string_view>

namespace quelt::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // path() / name.
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Small file helpers for test setup and checks; they fail the current test
// (ADD_FAILURE) when the file cannot be written or read.
void write_text_file(const std::filesystem::path& path, std::string_view text);
std::string read_text_file(const std::filesystem::path& path);

}  // namespace quelt::testing
