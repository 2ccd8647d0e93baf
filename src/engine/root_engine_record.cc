#include "engine/root_engine_record.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <system_error>
#include <vector>

#include "platform/fs.h"
#include "platform/process.h"

namespace quelt::engine {
namespace {

constexpr std::size_t kProcReadMaxBytes = 64 * 1024;
constexpr std::size_t kRecordMaxBytes = 256;
// The start time is the 22nd field of /proc/PID/stat; the state (the 3rd)
// is the first after the name's closing parenthesis.
constexpr std::size_t kStartTicksAfterName = 22 - 3;
constexpr std::string_view kDeletedSuffix = " (deleted)";

bool signalable(std::int64_t pid) { return pid >= 2 && pid <= INT32_MAX; }

template <typename Number>
std::optional<Number> parse_decimal(std::string_view text) {
  Number value{};
  // Only the form the writer makes: digits, without leading zeros.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  if (text.size() > 1 && text.front() == '0') return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// What a stop needs from /proc/PID/stat: the state letter and the start
// time. The name (comm) may hold any character, so fields are counted from
// its last ')'.
struct ProcessStat {
  bool zombie = false;
  std::uint64_t start_ticks = 0;
};

std::optional<ProcessStat> read_process_stat(std::int64_t pid) {
  if (!signalable(pid)) return std::nullopt;
  auto stat = fs::read_file(fmt::format("/proc/{}/stat", pid), kProcReadMaxBytes);
  if (!stat) return std::nullopt;
  const std::size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string_view> fields;
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  while (fields.size() <= kStartTicksAfterName) {
    const std::size_t start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(start);
    const std::size_t end = std::min(rest.find_first_of(" \n"), rest.size());
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  auto ticks = parse_decimal<std::uint64_t>(fields[kStartTicksAfterName]);
  if (!ticks) return std::nullopt;
  return ProcessStat{.zombie = fields[0] == "Z", .start_ticks = *ticks};
}

bool exists_for_signal(std::int64_t pid) {
  auto signalled = process::signal_pid(pid, 0);
  return signalled || signalled.error().kind == process::Error::Kind::PermissionDenied;
}

std::filesystem::path resolved(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::weakly_canonical(path, ec);
  return ec ? path : canonical;
}

// The first argument of the command line; none when unreadable or empty
// (a zombie, a kernel thread).
std::optional<std::string> first_argument(std::int64_t pid) {
  auto cmdline = fs::read_file(fmt::format("/proc/{}/cmdline", pid), kProcReadMaxBytes);
  if (!cmdline || cmdline->empty()) return std::nullopt;
  return cmdline->substr(0, cmdline->find('\0'));
}

// /proc/PID/exe when this account may read it (another account's process
// gives EACCES: nothing to compare then).
bool executable_matches(std::int64_t pid, const std::filesystem::path& binary) {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
  if (ec) return ec == std::errc::permission_denied;
  std::string text = exe.native();
  if (text.ends_with(kDeletedSuffix)) text.resize(text.size() - kDeletedSuffix.size());
  return std::filesystem::path(text) == binary;
}

}  // namespace

std::filesystem::path root_launch_record_path(const std::filesystem::path& engine_data_dir) {
  return engine_data_dir / kRootLaunchRecordName;
}

std::optional<std::uint64_t> process_start_ticks(std::int64_t pid) {
  auto stat = read_process_stat(pid);
  if (!stat) return std::nullopt;
  return stat->start_ticks;
}

std::optional<RootEngineLaunch> observe_root_launch(std::int64_t pid) {
  if (!exists_for_signal(pid)) return std::nullopt;
  auto ticks = process_start_ticks(pid);
  if (!ticks) return std::nullopt;
  return RootEngineLaunch{.pid = pid, .start_ticks = *ticks};
}

std::string root_launch_record_text(const RootEngineLaunch& launch) {
  return fmt::format("{} {}\n", launch.pid, launch.start_ticks);
}

std::optional<RootEngineLaunch> parse_root_launch_record(std::string_view text) {
  if (!text.ends_with('\n')) return std::nullopt;
  text.remove_suffix(1);
  const std::size_t blank = text.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  auto pid = parse_decimal<std::int64_t>(text.substr(0, blank));
  auto ticks = parse_decimal<std::uint64_t>(text.substr(blank + 1));
  if (!pid || !ticks || !signalable(*pid)) return std::nullopt;
  return RootEngineLaunch{.pid = *pid, .start_ticks = *ticks};
}

fs::Result<void> write_root_launch_record(const std::filesystem::path& engine_data_dir,
                                          const RootEngineLaunch& launch) {
  return fs::write_file_atomic(root_launch_record_path(engine_data_dir),
                               root_launch_record_text(launch));
}

std::optional<RootEngineLaunch> read_root_launch_record(
    const std::filesystem::path& engine_data_dir) {
  auto text = fs::read_file(root_launch_record_path(engine_data_dir), kRecordMaxBytes,
                            fs::FollowSymlinks::No);
  if (!text) return std::nullopt;
  return parse_root_launch_record(*text);
}

void remove_root_launch_record(const std::filesystem::path& engine_data_dir,
                               const RootEngineLaunch& launch) {
  if (read_root_launch_record(engine_data_dir) != launch) return;
  (void)fs::remove_file(root_launch_record_path(engine_data_dir));
}

bool root_engine_running(const RootEngineLaunch& launch, const std::filesystem::path& binary) {
  if (!signalable(launch.pid) || !exists_for_signal(launch.pid)) return false;
  auto stat = read_process_stat(launch.pid);
  if (!stat || stat->zombie || stat->start_ticks != launch.start_ticks) return false;
  auto first = first_argument(launch.pid);
  if (!first) return false;
  if (binary.empty()) return true;
  const std::filesystem::path expected = resolved(binary);
  return resolved(*first) == expected && executable_matches(launch.pid, expected);
}

}  // namespace quelt::engine
