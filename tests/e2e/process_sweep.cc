#include "e2e/process_sweep.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include "platform/process.h"
#include "support/eventually.h"
#include "support/process_files.h"

namespace quelt::demo {
namespace {

constexpr std::chrono::milliseconds kTermGrace = std::chrono::seconds(3);
constexpr std::chrono::milliseconds kCheckPause{50};
constexpr std::chrono::milliseconds kExecSettle{500};

bool reads_empty(pid_t pid, std::string_view name) {
  const auto text = testing::read_process_file(pid, name);
  return text && text->empty();
}

// The environment block of `pid`; empty when it cannot be read. A process
// in the middle of an exec already runs its new program but shows neither
// that program's arguments nor its environment for a moment: it is read
// again until they show or kExecSettle passes. Kernel threads and zombies,
// which have no program, read empty for good.
std::string environment_of(pid_t pid) {
  const std::filesystem::path dir = std::filesystem::path("/proc") / std::to_string(pid);
  std::string block;
  (void)testing::eventually(
      [&] {
        auto read = testing::read_process_file(pid, "environ");
        block = read ? std::move(*read) : std::string();
        if (!read || !block.empty() || !reads_empty(pid, "cmdline")) return true;
        std::error_code no_program;
        return std::filesystem::read_symlink(dir / "exe", no_program).empty();
      },
      kExecSettle);
  return block;
}

// The environment block is NUL-separated entries.
bool environment_holds(pid_t pid, std::string_view entry) {
  const std::string block = environment_of(pid);
  std::string_view rest = block;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\0');
    if (rest.substr(0, end) == entry) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

}  // namespace

std::vector<pid_t> processes_with_environment_entry(std::string_view entry) {
  std::vector<pid_t> found;
  for (const pid_t pid : testing::listed_processes()) {
    if (pid != ::getpid() && environment_holds(pid, entry)) found.push_back(pid);
  }
  std::sort(found.begin(), found.end());
  return found;
}

std::string describe_process(pid_t pid) {
  std::string text = std::to_string(pid);
  auto argv = testing::read_process_file(pid, "cmdline");
  if (!argv) return text;
  for (char& c : *argv) {
    if (c == '\0') c = ' ';
  }
  while (!argv->empty() && argv->back() == ' ') argv->pop_back();
  return text + " " + *argv;
}

std::vector<pid_t> end_processes_with_environment_entry(std::string_view entry) {
  const std::vector<pid_t> found = processes_with_environment_entry(entry);
  if (found.empty()) return found;
  for (pid_t pid : found) (void)process::signal_pid(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + kTermGrace;
  while (!processes_with_environment_entry(entry).empty() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kCheckPause);
  }
  for (pid_t pid : processes_with_environment_entry(entry)) {
    (void)process::signal_pid(pid, SIGKILL);
  }
  return found;
}

}  // namespace quelt::demo
