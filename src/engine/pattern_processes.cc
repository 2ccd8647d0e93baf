#include "engine/pattern_processes.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>

#include "platform/ascii_text.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/system_info.h"

namespace quelt::engine {
namespace {

// Far above any real command line or status file; a longer one is cut, which
// only matters past the binary path.
constexpr std::size_t kProcFileMaxBytes = 64 * 1024;

bool is_pid_name(std::string_view name) {
  return !name.empty() && std::ranges::all_of(name, [](char c) { return ascii::is_digit(c); });
}

// "/proc/PID/cmdline" holds the arguments, each ended by a NUL.
bool command_line_starts_with(std::string_view cmdline, std::string_view binary_path) {
  if (!cmdline.starts_with(binary_path)) return false;
  if (cmdline.size() == binary_path.size()) return true;
  const char next = cmdline[binary_path.size()];
  // A NUL ends the first argument; pkill sees it as the blank between two
  // arguments, or the end of the line after the last one.
  return next == '\0' || next == ' ';
}

// The effective user of the process behind "/proc/PID" (second number of
// its "Uid:" line), when readable.
std::optional<std::uint32_t> effective_user(const std::string& proc_dir) {
  auto status = fs::read_file(proc_dir + "/status", kProcFileMaxBytes);
  if (!status) return std::nullopt;
  const std::size_t line = status->find("\nUid:");
  if (line == std::string::npos) return std::nullopt;
  std::string_view rest(*status);
  rest.remove_prefix(line + 5);
  std::uint32_t value = 0;
  for (int field = 0; field < 2; ++field) {
    while (!rest.empty() && (rest.front() == '\t' || rest.front() == ' ')) rest.remove_prefix(1);
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    if (ec != std::errc()) return std::nullopt;
    rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
  }
  return value;
}

}  // namespace

std::uint32_t invoking_uid(std::uint32_t real_uid, std::optional<std::string_view> sudo_uid) {
  if (real_uid != 0 || !sudo_uid) return real_uid;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(sudo_uid->data(), sudo_uid->data() + sudo_uid->size(), value);
  if (ec != std::errc() || end != sudo_uid->data() + sudo_uid->size()) return real_uid;
  return value;
}

std::uint32_t invoking_uid() {
  return invoking_uid(process::real_uid(), sys::environment_text("SUDO_UID"));
}

std::optional<std::uint32_t> pattern_match_uid(std::uint32_t invoking_uid) {
  if (invoking_uid == 0) return std::nullopt;
  return invoking_uid;
}

std::optional<std::uint32_t> pattern_match_uid() { return pattern_match_uid(invoking_uid()); }

bool any_process_runs_from(std::string_view binary_path, std::uint32_t euid) {
  auto entries = fs::list_directory("/proc");
  if (!entries) return true;
  for (const fs::DirEntry& entry : *entries) {
    if (!is_pid_name(entry.name)) continue;
    const std::string proc_dir = "/proc/" + entry.name;
    auto cmdline = fs::read_file(proc_dir + "/cmdline", kProcFileMaxBytes);
    // A command line too long to read whole is left for pkill to judge.
    if (!cmdline && cmdline.error().kind == fs::Error::Kind::TooLarge) return true;
    if (!cmdline || !command_line_starts_with(*cmdline, binary_path)) continue;
    if (effective_user(proc_dir) == euid) return true;
  }
  return false;
}

}  // namespace quelt::engine
