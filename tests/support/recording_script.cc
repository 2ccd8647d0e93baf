/*
 * Writes a shell script that first appends its arguments, joined by blanks as "$*" gives them, as
 * one line to {name}.runs beside it, and then runs the body. runs reads those lines back.
 */
#include "support/recording_script.h"

#include <fmt/format.h>

#include <fstream>

#include "support/temp_dir.h"

namespace quelt::testing {

RecordingScript::RecordingScript(const std::filesystem::path& dir, std::string_view name,
                                 std::string_view body)
    : path_(dir / name), record_(dir / fmt::format("{}.runs", name)) {
  write_text_file(
      path_, fmt::format("#!/bin/sh\nprintf '%s\\n' \"$*\" >> '{}'\n{}\n", record_.native(), body));
  std::filesystem::permissions(path_, std::filesystem::perms(0755));
}

std::vector<std::string> RecordingScript::runs() const {
  std::vector<std::string> runs;
  std::ifstream in(record_);
  // A record file that does not exist yet, before any run, gives no entries.
  for (std::string line; std::getline(in, line);) runs.push_back(line);
  return runs;
}

}  // namespace quelt::testing
