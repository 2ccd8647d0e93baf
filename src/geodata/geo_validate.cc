#include "geodata/geo_validate.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/ascii_text.h"
#include "platform/fs.h"
#include "platform/zstd.h"

namespace quelt::geodata {
namespace {

// Bytes read from the start for the page test. A file shorter than this fails every kind with the
// head read error.
constexpr std::size_t kHeadWindow = 64;
// Only the last 128 KiB of a database are searched for the marker. A smaller file is searched
// whole.
constexpr std::size_t kMaxmindTailWindow = 128 * 1024;
constexpr std::string_view kMaxmindMarker = "\xAB\xCD\xEFMaxMind.com";
// Bytes the decoded rule-set frame must yield before its header is examined.
constexpr std::size_t kMrsHeaderMin = 13;

std::string os_text(int code) { return std::strerror(code); }

// Reads exactly `count` bytes at the file position, retrying interrupted
// reads; an end of file before that is an error.
std::expected<std::string, std::string> read_exact(int fd, std::size_t count) {
  // The buffer is sized up front and filled in place. A short read advances `got` and asks for the
  // rest.
  std::string bytes(count, '\0');
  std::size_t got = 0;
  while (got < count) {
    ssize_t n = ::read(fd, bytes.data() + got, count - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_text(errno));
    }
    // A zero-byte read means end of file, so a file shorter than `count` is refused rather than
    // padded with the zero bytes already in the buffer.
    if (n == 0) return std::unexpected(std::string("unexpected end of file"));
    got += static_cast<std::size_t>(n);
  }
  return bytes;
}

// Skips tab, line feed, form feed, carriage return and space (not vertical
// tab), then compares the lower-cased start with the page openers.
bool looks_like_page(std::string_view head) {
  while (!head.empty() && (head.front() == '\t' || head.front() == '\n' || head.front() == '\f' ||
                           head.front() == '\r' || head.front() == ' ')) {
    head.remove_prefix(1);
  }
  // Lower-casing lets "<HTML" or "<!DOCTYPE" match. Only the part of the 64-byte window left after
  // the blanks is examined.
  const std::string lowered = ascii::lower(head);
  std::string_view rest = lowered;
  return rest.starts_with("<!doctype") || rest.starts_with("<html") || rest.starts_with("<?xml");
}

// True only for exactly five bytes: "SRS", then a nonzero fourth byte, then a fifth byte equal to
// 0x78.
bool is_singbox_header(std::string_view magic) {
  return magic.size() == 5 && magic.substr(0, 3) == "SRS" && magic[3] != '\0' &&
         static_cast<unsigned char>(magic[4]) == 0x78;
}

}  // namespace

bool find_maxmind_marker(std::string_view bytes) {
  return bytes.find(kMaxmindMarker) != std::string_view::npos;
}

std::optional<std::uint8_t> check_mrs_header(int fd) {
  // Feeds the decoder straight from the descriptor and retries interrupted reads. A zero-byte read
  // reports end of file to the decoder.
  zstd::Reader reader = [fd](std::span<char> buffer) -> std::expected<std::size_t, std::string> {
    for (;;) {
      ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return std::unexpected(os_text(errno));
    }
  };
  auto frame = zstd::decode_first_frame(reader, kMrsHeaderMin, kMrsDecodeLimit);
  if (!frame) return std::nullopt;
  const std::string& head = frame->head;
  // A head under 13 bytes, or one whose first four bytes differ from the expected sequence, is not
  // a rule set.
  if (head.size() < kMrsHeaderMin || head.compare(0, 4, "MRS\x01", 4) != 0) return std::nullopt;
  // Byte 4 carries the behaviour. Values from 2 up are refused, so only 0 and 1 are ever returned.
  auto behaviour = static_cast<std::uint8_t>(head[4]);
  if (behaviour >= 2) return std::nullopt;
  return behaviour;
}

std::expected<void, std::string> validate_geo_asset(const GeoAssetSpec& spec,
                                                    const std::filesystem::path& path) {
  const std::string_view name = spec.name;
  struct stat st {};
  // A stat failure is reported as unreadable before any open is tried, so a missing path yields
  // the 无法读取 message.
  if (::stat(path.c_str(), &st) != 0) {
    return std::unexpected(fmt::format("{} 无法读取: {}", name, os_text(errno)));
  }
  fs::UniqueFd fd;
  // Retries open while it is interrupted. The descriptor is owned by `fd` and closed when this
  // function returns.
  for (;;) {
    int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (raw >= 0) {
      fd.reset(raw);
      break;
    }
    if (errno != EINTR)
      return std::unexpected(fmt::format("{} 无法打开: {}", name, os_text(errno)));
  }
  return validate_geo_asset_fd(spec, fd.get());
}

std::expected<void, std::string> validate_geo_asset_fd(const GeoAssetSpec& spec, int fd) {
  const std::string_view name = spec.name;
  struct stat st {};
  // The size comes from the open descriptor, so a pending writer's file is measured as written so
  // far, not through its path.
  if (::fstat(fd, &st) != 0) {
    return std::unexpected(fmt::format("{} 无法读取: {}", name, os_text(errno)));
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size < spec.min_size) {
    return std::unexpected(fmt::format("{} 只有 {} 字节，低于下限 {}", name, size, spec.min_size));
  }
  if (size > spec.max_size) {
    return std::unexpected(fmt::format("{} 有 {} 字节，超出上限 {}", name, size, spec.max_size));
  }
  // A store writer's descriptor sits at its end after writing, so the position is reset before the
  // head is read.
  if (::lseek(fd, 0, SEEK_SET) < 0) {
    return std::unexpected(fmt::format("{} 无法回到文件头: {}", name, os_text(errno)));
  }

  auto head = read_exact(fd, kHeadWindow);
  if (!head) return std::unexpected(fmt::format("{} 读取头部失败: {}", name, head.error()));
  if (looks_like_page(*head)) {
    return std::unexpected(fmt::format("{} 返回的是 HTML 页面，不是数据库", name));
  }
  // The head read left the position at byte 64. The kind tests below read from the start again;
  // the database test seeks to the end itself.
  if (::lseek(fd, 0, SEEK_SET) < 0) {
    return std::unexpected(fmt::format("{} 无法回到文件头: {}", name, os_text(errno)));
  }

  switch (spec.kind) {
    case GeoAssetKind::Mmdb: {
      // Example: a 4 MiB database gives a 131072-byte window ending at the file's end, while a
      // 90000-byte one is read whole.
      const auto window =
          static_cast<std::size_t>(std::min<std::uint64_t>(size, kMaxmindTailWindow));
      if (::lseek(fd, -static_cast<off_t>(window), SEEK_END) < 0) {
        return std::unexpected(fmt::format("{} seek 失败: {}", name, os_text(errno)));
      }
      auto tail = read_exact(fd, window);
      if (!tail) return std::unexpected(fmt::format("{} 读取尾部失败: {}", name, tail.error()));
      if (!find_maxmind_marker(*tail)) {
        return std::unexpected(fmt::format("{} 缺少 MaxMind 标记，文件损坏或被截断", name));
      }
      break;
    }
    case GeoAssetKind::Srs: {
      auto magic = read_exact(fd, 5);
      if (!magic) return std::unexpected(fmt::format("{} 读取魔数失败: {}", name, magic.error()));
      if (!is_singbox_header(*magic)) {
        return std::unexpected(fmt::format("{} 不是有效的 sing-box .srs", name));
      }
      break;
    }
    case GeoAssetKind::Dat: {
      auto first = read_exact(fd, 1);
      if (!first) return std::unexpected(fmt::format("{} 读取首字节失败: {}", name, first.error()));
      // The .dat test checks only that the first byte is 0x0A.
      if ((*first)[0] != '\x0A') {
        return std::unexpected(fmt::format("{} 不是有效的 v2ray .dat", name));
      }
      break;
    }
    case GeoAssetKind::Mrs:
      // check_mrs_header decodes from the position reset above, which is the file's start.
      if (!check_mrs_header(fd)) {
        return std::unexpected(fmt::format("{} 不是有效的 mihomo .mrs", name));
      }
      break;
  }
  return {};
}

}  // namespace quelt::geodata
