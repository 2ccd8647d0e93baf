#pragma once
// Taking the shell wrapper line back out of one shell start-up file (.bashrc
// and the like) in a home directory on uninstall; which lines go is
// wrapper_lines.h's call.
//
// Uninstall may run as root under sudo over files the user controls, so a
// file is only ever rewritten when it is a regular file owned by the owner
// of the home directory, lies in a directory of that owner inside the home
// (a symlinked .bashrc into ~/dotfiles is followed; a link out of the home is
// not), and is read and replaced through descriptors opened after those
// checks (the file with O_NOFOLLOW, its directory once, every later step
// relative to it): a link swapped in after the check is never written
// through. The new text replaces the file all or nothing (fs::AtomicFile in
// that directory) with the original's mode and owner, so a crash leaves the
// old file or the new one, never half a .bashrc, and a root run never leaves
// the user's file owned by root.

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quelt::cli {

struct StartupFileCleanup {
  std::size_t removed = 0;                // wrapper lines taken out
  std::vector<std::size_t> left_lines{};  // 1-based lines that still mention the wrapper
};

// A missing, unreadable or unmentioning file gives an empty cleanup and is
// not touched. The error text (for the user, in Chinese) says why a file
// that mentions the wrapper was left as it is: a link out of the home,
// another owner, or a failed rewrite.
[[nodiscard]] std::expected<StartupFileCleanup, std::string> clean_startup_file(
    const std::filesystem::path& home, std::string_view file_name, std::string_view program_name);

}  // namespace quelt::cli
