#pragma once
// A fake program for code that runs a tool by absolute path (lsof, sh,
// sudo): an executable shell script that records the arguments of each run
// and then runs a given body. Lives in a directory the caller owns.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quelt::testing {

class RecordingScript {
 public:
  // Writes "{dir}/{name}" (mode 0755). `body` is shell text run after the
  // arguments were recorded, e.g. "echo 4321" or "exit 1".
  RecordingScript(const std::filesystem::path& dir, std::string_view name, std::string_view body);

  const std::filesystem::path& path() const { return path_; }
  // One entry per run, oldest first: its arguments joined by single blanks.
  std::vector<std::string> runs() const;

 private:
  std::filesystem::path path_;
  std::filesystem::path record_;
};

}  // namespace quelt::testing
