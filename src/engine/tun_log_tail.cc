#include "engine/tun_log_tail.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/unicode.h"

namespace quelt::engine {

fs::Result<fs::UniqueFd> open_log_for_reading(const std::filesystem::path& path) {
  // Non-blocking, so a FIFO planted at the path cannot hold the open.
  fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return std::unexpected(fs::Error::from_errno("open", path.string(), errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return std::unexpected(fs::Error::from_errno("fstat", path.string(), errno));
  }
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(fs::Error{.kind = fs::Error::Kind::NotRegularFile,
                                     .call = "open",
                                     .path = path.string(),
                                     .detail = "not a regular file"});
  }
  return fd;
}

fs::Result<std::string> read_log_tail(const std::filesystem::path& path, std::size_t max_bytes) {
  auto fd = open_log_for_reading(path);
  if (!fd) return std::unexpected(std::move(fd.error()));
  auto status = fs::status_of_fd(fd->get(), path);
  if (!status) return std::unexpected(std::move(status.error()));
  if (status->size <= max_bytes) {
    return fs::read_exact_at(fd->get(), static_cast<std::size_t>(status->size), 0, path);
  }
  // One byte more than the tail: when it is a line feed, the tail starts
  // with a whole line; otherwise everything up to the first line feed is
  // the rest of a cut line.
  const std::uint64_t offset = status->size - max_bytes - 1;
  auto bytes = fs::read_exact_at(fd->get(), max_bytes + 1, offset, path);
  if (!bytes) return bytes;
  const std::size_t newline = bytes->find('\n');
  if (newline == std::string::npos) return std::string();
  bytes->erase(0, newline + 1);
  return bytes;
}

std::vector<std::string> split_log_lines(std::string_view bytes) {
  std::vector<std::string> lines;
  while (!bytes.empty()) {
    std::size_t end = bytes.find('\n');
    const bool last = end == std::string_view::npos;
    if (last) end = bytes.size();
    std::string_view line = bytes.substr(0, end);
    if (!last && line.ends_with('\r')) line.remove_suffix(1);
    // A line feed never sits inside a multi-byte sequence, so decoding line
    // by line equals decoding the whole; most engine lines are ASCII and
    // skip the decoder.
    const bool ascii =
        std::ranges::all_of(line, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    lines.push_back(ascii ? std::string(line) : unicode::from_utf8_lossy(line));
    bytes.remove_prefix(last ? bytes.size() : end + 1);
  }
  return lines;
}

}  // namespace quelt::engine
