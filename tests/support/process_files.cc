#include "support/process_files.h"

#include <charconv>
#include <cstddef>
#include <filesystem>
#include <sstream>
#include <system_error>
#include <utility>

#include "platform/fs.h"

namespace quelt::testing {
namespace {

// Far above any real file: an environment and arguments may take a few
// megabytes, a status with many groups some kilobytes.
constexpr std::size_t kMaxProcessFileBytes = 16 * 1024 * 1024;

}  // namespace

std::optional<std::string> read_process_file(pid_t pid, std::string_view name) {
  auto text = fs::read_file(std::filesystem::path("/proc") / std::to_string(pid) / name,
                            kMaxProcessFileBytes);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::optional<ProcessStat> process_stat(pid_t pid) {
  const auto stat = read_process_file(pid, "stat");
  // The fields from the 3rd on follow the name's last ')', as the name may
  // hold any character.
  const std::size_t close = stat ? stat->rfind(')') : std::string::npos;
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat->substr(close + 1));
  ProcessStat parsed;
  std::string skipped;
  fields >> parsed.state >> parsed.parent;
  for (int number = 5; number <= 21; ++number) fields >> skipped;
  fields >> parsed.start_ticks;
  if (!fields) return std::nullopt;
  return parsed;
}

std::string first_argument(pid_t pid) {
  const auto cmdline = read_process_file(pid, "cmdline");
  if (!cmdline) return {};
  return cmdline->substr(0, cmdline->find('\0'));
}

std::vector<pid_t> listed_processes() {
  std::vector<pid_t> pids;
  std::error_code unlisted;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", unlisted)) {
    const std::string name = entry.path().filename().string();
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (error == std::errc() && end == name.data() + name.size()) pids.push_back(pid);
  }
  return pids;
}

}  // namespace quelt::testing
