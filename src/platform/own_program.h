#pragma once
// The running program's own file, read from /proc/self/exe. What deletes or
// names files after the program goes by this, never by argv[0]: a program
// started through `exec -a tool` or a link named otherwise is still the file
// it was loaded from.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quelt::process {

struct ProgramFile {
  std::filesystem::path dir;  // absolute
  std::string name;           // the file name in it
};

// From the text of the /proc/self/exe link. The kernel adds " (deleted)"
// once the file was replaced or removed (an update installed over it); the
// path is still where the program lives. Empty when the text names no file
// in an absolute directory.
std::optional<ProgramFile> program_file_of_link(std::string_view link_text);

// This process's program file; empty when /proc/self/exe cannot be read.
std::optional<ProgramFile> own_program_file();

}  // namespace quelt::process
