/*
 * Removes every line holding a marker from a shell start-up file. It reads the file with a size
 * cap and returns NotPresent when the file cannot be read or lacks the marker. Otherwise it
 * resolves the real file, gives a new atomic file that file's mode and owner, writes the filtered
 * text and commits it. without_marker_lines does the filtering and can also be called on its own.
 */
#include "cli/startup_file_cleanup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/fs.h"

namespace quelt::cli {
namespace {

// Start-up files are small; anything past this is not one we wrote into.
constexpr std::size_t kMaxStartupFileBytes = 16 * 1024 * 1024;

}  // namespace

std::string without_marker_lines(std::string_view text, std::string_view marker) {
  std::string kept;
  bool first = true;
  while (!text.empty()) {
    const auto end = text.find('\n');
    auto line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Only a line ended by a feed loses a trailing carriage return; a final line without a feed
    // keeps it.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (line.find(marker) != std::string_view::npos) continue;
    if (!first) kept += '\n';
    first = false;
    kept += line;
  }
  // A line feed always closes the result, so a text made only of marker lines becomes a single
  // "\n".
  return kept + "\n";
}

std::expected<WrapperRemoval, std::string> remove_wrapper_lines(const std::filesystem::path& file,
                                                                std::string_view marker) {
  auto text = fs::read_file(file, kMaxStartupFileBytes);
  if (!text || text->find(marker) == std::string::npos) return WrapperRemoval::NotPresent;

  std::error_code error;
  // The canonical path makes the rewrite replace the link's target rather than the link itself.
  const auto target = std::filesystem::canonical(file, error);
  if (error) return std::unexpected(error.message());
  struct stat original {};
  if (::stat(target.c_str(), &original) != 0)
    return std::unexpected(std::string(std::strerror(errno)));

  auto pending = fs::AtomicFile::create(target);
  if (!pending) return std::unexpected(pending.error().message());
  // EPERM from fchown is tolerated, so a process that cannot change ownership still rewrites the
  // file under its own ownership; any other failure aborts before writing.
  if (::fchmod(pending->fd(), original.st_mode & 07777) != 0 ||
      (::fchown(pending->fd(), original.st_uid, original.st_gid) != 0 && errno != EPERM)) {
    return std::unexpected(std::string(std::strerror(errno)));
  }
  if (auto written = pending->write(without_marker_lines(*text, marker)); !written) {
    return std::unexpected(written.error().message());
  }
  if (auto committed = pending->commit(); !committed) {
    return std::unexpected(committed.error().message());
  }
  return WrapperRemoval::Removed;
}

}  // namespace quelt::cli
