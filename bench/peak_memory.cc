// Peak resident memory of a whole subscription update: the fetched text is
// parsed to nodes and the engine configuration is generated from them. A
// machine with little memory (a router, a small VPS) must be able to take a
// 10,000-node subscription, so each case should peak at no more than 48 MiB.
//
// Each case runs in a process of its own, so that memory a previous case
// left with the allocator does not count. It builds its input first, then
// resets the kernel's high-water mark, so the figure is the peak of the work
// itself with the input text and the program already resident.
//
//   peak_memory        every case in a process of its own, one line each
//   peak_memory CASE   that case only, in this process (base64-links,
//                      clash-yaml): the form to run under a heap profiler
// The exit status is 1 when a case is over the goal or fails.

#include <fmt/format.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "config/mihomo_generator.h"
#include "subscription/subscription_parser.h"
#include "subscription_documents.h"

namespace {

constexpr int kNodes = 10000;
constexpr double kGoalMiB = 48;

struct Case {
  std::string_view name;
  std::function<std::string()> input;
};

const Case kCases[] = {
    {"base64-links", [] { return quelt::bench::share_link_subscription(kNodes); }},
    {"clash-yaml", [] { return quelt::bench::clash_document(kNodes); }},
};

// A VmHWM-style line of /proc/self/status, in KiB.
std::optional<long> status_kib(std::string_view key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
    }
  }
  return std::nullopt;
}

// Starts a new high-water mark at the current resident size. Older kernels
// lack it; the peak then also covers building the input.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

long peak_kib() {
  if (auto hwm = status_kib("VmHWM")) return *hwm;
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// A data directory of its own, removed when the case ends.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "peak_memory.XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Runs one case in this process and prints its line; true when within the
// goal.
bool run_case(const Case& item) {
  const std::string text = item.input();
  TempDir data_dir;
  if (data_dir.path().empty()) {
    fmt::print(stderr, "{}: cannot create a temporary directory\n", item.name);
    return false;
  }
  auto options = quelt::config::GenerateOptions::defaults();
  options.data_dir = data_dir.path();

  // What building the input left with the allocator is no part of the work.
  malloc_trim(0);
  reset_peak();
  const long before = status_kib("VmRSS").value_or(0);
  auto nodes = quelt::subscription::SubscriptionParser::parse(text);
  if (!nodes) {
    fmt::print(stderr, "{}: parse failed: {}\n", item.name, nodes.error().message);
    return false;
  }
  const long parse_peak = peak_kib();
  const auto yaml = quelt::config::generate_mihomo_config(*nodes, options);
  if (!yaml) {
    fmt::print(stderr, "{}: generation failed: {}\n", item.name, yaml.error().message);
    return false;
  }
  const long peak = peak_kib();

  const double peak_mib = static_cast<double>(peak) / 1024.0;
  fmt::print(
      "{:<13} nodes={} input={:.1f}MiB yaml={:.1f}MiB peak_rss={:.1f}MiB "
      "(+{:.1f}MiB over the start of the work; parsing alone {:.1f}MiB) goal<={}MiB {}\n",
      item.name, nodes->size(), static_cast<double>(text.size()) / 1048576.0,
      static_cast<double>(yaml->size()) / 1048576.0, peak_mib,
      static_cast<double>(peak - before) / 1024.0, static_cast<double>(parse_peak) / 1024.0,
      kGoalMiB, peak_mib <= kGoalMiB ? "ok" : "OVER");
  std::fflush(stdout);
  return peak_mib <= kGoalMiB;
}

// Runs this program again for one case. A fresh program, not a forked
// copy: a fork would not count the library pages its parent loaded.
bool run_in_child(const Case& item) {
  std::string program = "peak_memory";
  std::string name(item.name);
  char* const args[] = {program.data(), name.data(), nullptr};
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    execv("/proc/self/exe", args);
    _exit(127);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    for (const Case& item : kCases) {
      if (item.name == argv[1]) return run_case(item) ? 0 : 1;
    }
    fmt::print(stderr, "unknown case {}\n", argv[1]);
    return 2;
  }
  bool all_ok = true;
  for (const Case& item : kCases) all_ok = run_in_child(item) && all_ok;
  return all_ok ? 0 : 1;
}
