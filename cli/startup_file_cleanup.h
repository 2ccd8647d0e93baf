#pragma once
// Taking the shell wrapper line ("eval ... {program} shell-init ...") back
// out of a shell start-up file (.bashrc and the like) on uninstall.
//
// The file is rewritten all or nothing through a temporary sibling of the
// file the path resolves to (a symlinked .bashrc keeps its link), with the
// original's mode and owner: uninstall runs under sudo, and a plain rewrite
// would leave the user's .bashrc owned by root.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quelt::cli {

enum class WrapperRemoval {
  NotPresent,  // unreadable, missing, or without the marker: left untouched
  Removed,     // every line holding the marker is gone
};

// Drops every line that contains `marker`; the other lines stay in order,
// joined by "\n" with one "\n" at the end (a carriage return before a line
// feed is dropped). Fails with the reason when the rewrite fails.
[[nodiscard]] std::expected<WrapperRemoval, std::string> remove_wrapper_lines(
    const std::filesystem::path& file, std::string_view marker);

// The text without the marker lines, as remove_wrapper_lines writes it.
std::string without_marker_lines(std::string_view text, std::string_view marker);

}  // namespace quelt::cli
