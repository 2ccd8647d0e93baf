/*
 * Reports facts about the running process and its host: host name, usable CPU count, a UTF-8
 * environment value, kernel release and the return addresses of the current call stack. The CPU
 * count is the smaller of the thread's affinity mask and any cgroup CPU quota found through
 * /proc/self/cgroup, covering both the v2 unified line and v1 cpu controller lines. A file that
 * cannot be read or a value that does not fully parse makes that source count as absent instead of
 * raising an error.
 */
#include "platform/system_info.h"

#include <execinfo.h>
#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

#include "platform/unicode.h"

namespace quelt::sys {
namespace {

constexpr std::size_t kHostNameBuffer = 256;
constexpr std::string_view kCgroupRoot = "/sys/fs/cgroup";

// Reads the whole file; nullopt only when it cannot be opened.
std::optional<std::string> read_small_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The whole text must be digits, so "max", "-1", an empty string or trailing characters all give
// nullopt.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string_view trim_line(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  return text;
}

// Tries masks of 1024, 2048, … up to 65536 CPUs; only EINVAL, the kernel's answer for a mask that
// is too small, moves on to a larger size.
std::optional<std::size_t> affinity_count() {
  // The mask may need more than the default 1024 CPUs on very large hosts.
  for (std::size_t cpus = CPU_SETSIZE; cpus <= 1u << 16; cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) return std::nullopt;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    const int rc = ::sched_getaffinity(0, size, set);
    const int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
    const bool too_small = rc != 0 && errno == EINVAL;
    CPU_FREE(set);
    if (rc == 0) return static_cast<std::size_t>(count);
    if (!too_small) return std::nullopt;
  }
  return std::nullopt;
}

// Whole CPUs allowed by "quota period" (v2) or by a v1 quota and period;
// nothing for "max" or a negative v1 quota.
std::optional<std::size_t> quota_cpus(std::uint64_t quota, std::uint64_t period) {
  // Floors the quotient but never below 1: a quota of 150000 over a period of 100000 gives 1, and
  // 50000 over 100000 also gives 1.
  if (period == 0) return std::nullopt;
  return std::max<std::uint64_t>(quota / period, 1);
}

// Walks from the group up to the root, reading cpu.max at each level, and keeps the smallest
// limit. For example "/a/b" checks "/a/b", then "/a", then "/".
std::optional<std::size_t> cgroup_v2_limit(std::string_view group) {
  std::optional<std::size_t> limit;
  std::string path(group);
  for (;;) {
    if (auto text = read_small_file(std::string(kCgroupRoot) + path + "/cpu.max")) {
      std::string_view line = trim_line(*text);
      const std::size_t space = line.find(' ');
      if (space != std::string_view::npos) {
        auto quota = parse_u64(line.substr(0, space));
        auto period = parse_u64(line.substr(space + 1));
        if (quota && period) {
          if (auto cpus = quota_cpus(*quota, *period))
            limit = std::min(limit.value_or(*cpus), *cpus);
        }
      }
    }
    if (path.empty() || path == "/") break;
    const std::size_t slash = path.rfind('/');
    // A path such as "/a" (slash at 0) or one with no slash goes straight to the root.
    path = slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
  }
  return limit;
}

std::optional<std::size_t> cgroup_v1_limit(std::string_view group) {
  // The first mount holding both files decides; an unlimited quota there returns nullopt without
  // trying the other mount.
  for (std::string_view mount : {"/cpu,cpuacct", "/cpu"}) {
    const std::string dir = std::string(kCgroupRoot) + std::string(mount) + std::string(group);
    auto quota_text = read_small_file(dir + "/cpu.cfs_quota_us");
    auto period_text = read_small_file(dir + "/cpu.cfs_period_us");
    if (!quota_text || !period_text) continue;
    // A quota of -1 means no limit; it does not parse as unsigned.
    auto quota = parse_u64(trim_line(*quota_text));
    auto period = parse_u64(trim_line(*period_text));
    if (quota && period) return quota_cpus(*quota, *period);
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::size_t> cgroup_limit() {
  auto text = read_small_file("/proc/self/cgroup");
  if (!text) return std::nullopt;
  std::istringstream lines(*text);
  std::string line;
  std::optional<std::size_t> limit;
  while (std::getline(lines, line)) {
    // "hierarchy-id:controllers:path"
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    std::string_view controllers = std::string_view(line).substr(first + 1, second - first - 1);
    std::string_view group = std::string_view(line).substr(second + 1);
    std::optional<std::size_t> found;
    // A v2 entry has an empty controller list, so its line starts with "0::".
    if (line.starts_with("0::")) {
      found = cgroup_v2_limit(group);
    } else {
      // Wrapping the list in commas matches "cpu" only as a whole entry, not "cpuacct" or
      // "cpuset".
      std::string list = "," + std::string(controllers) + ",";
      if (list.find(",cpu,") != std::string::npos) found = cgroup_v1_limit(group);
    }
    if (found) limit = std::min(limit.value_or(*found), *found);
  }
  return limit;
}

}  // namespace

std::optional<std::string> host_name() {
  char buffer[kHostNameBuffer] = {};
  if (::gethostname(buffer, sizeof buffer) != 0) return std::nullopt;
  // strnlen bounds the length in case a truncated name left no terminator.
  return std::string(buffer, ::strnlen(buffer, sizeof buffer));
}

std::optional<std::size_t> available_processors() {
  auto affinity = affinity_count();
  auto quota = cgroup_limit();
  // When only one source gives a count, that count is used; nullopt when neither does.
  if (affinity && quota) return std::min(*affinity, *quota);
  if (affinity) return affinity;
  return quota;
}

std::optional<std::string> environment_text(const char* name) {
  const char* value = std::getenv(name);
  // Unset variables and values that are not valid UTF-8 are both reported as absent.
  if (value == nullptr || !unicode::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> kernel_release() {
  struct utsname names {};
  if (::uname(&names) != 0) return std::nullopt;
  return std::string(names.release);
}

std::vector<std::uintptr_t> stack_return_addresses(std::size_t skip, std::size_t max) {
  constexpr std::size_t kMaxDepth = 128;
  void* frames[kMaxDepth];
  // At most 128 frames are captured, including the skipped ones, so a large skip leaves fewer to
  // return.
  const int depth = ::backtrace(frames, static_cast<int>(kMaxDepth));
  std::vector<std::uintptr_t> out;
  // Frame 0 is this function.
  for (int i = static_cast<int>(skip) + 1; i < depth && out.size() < max; ++i) {
    out.push_back(reinterpret_cast<std::uintptr_t>(frames[i]));
  }
  return out;
}

}  // namespace quelt::sys
