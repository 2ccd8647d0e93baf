/*
 * Splits the target of /proc/self/exe into its directory and file name: own_program_file reads the
 * link and hands its text to program_file_of_link, which strips the kernel's deleted marker and
 * rejects relative paths, dot entries and text with no final name.
 */
#include "platform/own_program.h"

#include <system_error>

namespace quelt::process {

std::optional<ProgramFile> program_file_of_link(std::string_view link_text) {
  constexpr std::string_view kDeletedSuffix = " (deleted)";
  if (link_text.ends_with(kDeletedSuffix)) link_text.remove_suffix(kDeletedSuffix.size());
  const std::filesystem::path path(link_text);
  // has_filename is false for text ending in a slash, so "/usr/bin/" yields empty.
  if (!path.is_absolute() || !path.has_filename()) return std::nullopt;
  const std::string name = path.filename().string();
  if (name == "." || name == "..") return std::nullopt;
  return ProgramFile{.dir = path.parent_path(), .name = name};
}

std::optional<ProgramFile> own_program_file() {
  std::error_code error;
  const auto link = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  return program_file_of_link(link.native());
}

}  // namespace quelt::process
