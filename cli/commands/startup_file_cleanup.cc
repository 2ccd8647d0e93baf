#include "cli/commands/startup_file_cleanup.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

#include "cli/shell/wrapper_lines.h"
#include "platform/fs.h"

namespace quelt::cli {
namespace {

// Start-up files are small; anything past this is not one we wrote into.
constexpr std::size_t kMaxStartupFileBytes = 16 * 1024 * 1024;

// The file and its directory, each opened once and described by fstat.
struct OpenedFile {
  std::filesystem::path path{};
  fs::UniqueFd dir{};
  fs::UniqueFd file{};
  struct stat dir_status {};
  struct stat file_status {};
};

std::optional<std::filesystem::path> resolved(const std::filesystem::path& path) {
  std::error_code error;
  auto real = std::filesystem::canonical(path, error);
  if (error) return std::nullopt;
  return real;
}

bool lies_inside(const std::filesystem::path& path, const std::filesystem::path& dir) {
  const auto relative = path.lexically_relative(dir);
  return !relative.empty() && *relative.begin() != ".." && *relative.begin() != ".";
}

// Opens the regular file at a resolved path: its directory first, then the
// file in it without following a link (one swapped in since the path was
// resolved is refused, not followed). Anything else gives nothing.
std::optional<OpenedFile> open_regular_file(const std::filesystem::path& path) {
  OpenedFile opened{.path = path};
  opened.dir.reset(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!opened.dir || ::fstat(opened.dir.get(), &opened.dir_status) != 0) return std::nullopt;
  opened.file.reset(::openat(opened.dir.get(), path.filename().c_str(),
                             O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!opened.file || ::fstat(opened.file.get(), &opened.file_status) != 0 ||
      !S_ISREG(opened.file_status.st_mode)) {
    return std::nullopt;
  }
  return opened;
}

std::optional<std::string> read_opened(const OpenedFile& opened) {
  const auto size = static_cast<std::size_t>(opened.file_status.st_size);
  if (size > kMaxStartupFileBytes) return std::nullopt;
  auto text = fs::read_exact_at(opened.file.get(), size, 0, opened.path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Why the file may not be rewritten for the owner of the home; empty when it may.
std::optional<std::string> refusal(const OpenedFile& opened, const std::filesystem::path& home,
                                   uid_t home_owner) {
  const auto real_home = resolved(home);
  if (!real_home || !lies_inside(opened.path, *real_home)) {
    return fmt::format("它链接到 {} 之外的 {}，未改动", home.string(), opened.path.string());
  }
  if (opened.file_status.st_uid != home_owner || opened.dir_status.st_uid != home_owner) {
    return fmt::format("{} 或其目录不属于 {} 的主人，未改动", opened.path.string(), home.string());
  }
  return std::nullopt;
}

std::expected<void, std::string> replace_content(OpenedFile opened, std::string_view text) {
  const struct stat& original = opened.file_status;
  auto pending = fs::AtomicFile::create_in(std::move(opened.dir), opened.path);
  if (!pending) return std::unexpected(pending.error().message());
  // Owner first: a change of owner clears set-id bits that a later chmod keeps.
  if ((::fchown(pending->fd(), original.st_uid, original.st_gid) != 0 && errno != EPERM) ||
      ::fchmod(pending->fd(), original.st_mode & 07777) != 0) {
    return std::unexpected(std::string(std::strerror(errno)));
  }
  if (auto written = pending->write(text); !written) {
    return std::unexpected(written.error().message());
  }
  if (auto committed = pending->commit(); !committed) {
    return std::unexpected(committed.error().message());
  }
  return {};
}

}  // namespace

std::expected<StartupFileCleanup, std::string> clean_startup_file(const std::filesystem::path& home,
                                                                  std::string_view file_name,
                                                                  std::string_view program_name) {
  struct stat home_status {};
  if (::stat(home.c_str(), &home_status) != 0) return StartupFileCleanup{};
  const auto path = resolved(home / file_name);
  if (!path) return StartupFileCleanup{};
  auto opened = open_regular_file(*path);
  if (!opened) return StartupFileCleanup{};
  const auto text = read_opened(*opened);
  if (!text) return StartupFileCleanup{};

  auto lines = take_out_wrapper_lines(*text, program_name);
  StartupFileCleanup cleanup{.removed = lines.removed, .left_lines = std::move(lines.left_lines)};
  if (cleanup.removed == 0) return cleanup;
  if (auto refused = refusal(*opened, home, home_status.st_uid)) {
    return std::unexpected(std::move(*refused));
  }
  if (auto replaced = replace_content(std::move(*opened), lines.kept); !replaced) {
    return std::unexpected(std::move(replaced.error()));
  }
  return cleanup;
}

}  // namespace quelt::cli
