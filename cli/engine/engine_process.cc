/*
 * Turns an engine binary path into an anchored pgrep pattern and runs pgrep to list the ids it
 * matches. It also locates the configured engine binary and formats the manual kill line. The
 * escaped pattern reaches pgrep as a single argument, and the output is parsed line by line.
 */
#include "cli/engine/engine_process.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <charconv>
#include <chrono>

#include "cli/cli_config.h"
#include "platform/process.h"
#include "platform/unicode.h"

namespace quelt::cli {
namespace {

// pgrep answers at once; this only bounds a hung one.
constexpr std::chrono::seconds kProgramLimit{10};

std::vector<std::string> pgrep_command(const EngineMatchPattern& pattern) {
  // uid must hold a value here; engine_process_ids returns early when it does not.
  return {"pgrep", "-u", std::to_string(pattern.uid.value()), "-f", pattern.pattern};
}

}  // namespace

std::string escape_binary_path(std::string_view path) {
  constexpr std::string_view kSpecial = "$()*+.?[]\\^{}|";
  std::string out;
  for (char c : path) {
    if (kSpecial.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

EngineMatchPattern match_pattern_for(const std::filesystem::path& binary,
                                     std::optional<std::uint32_t> uid) {
  // For example, /opt/a.b gives ^/opt/a\.b( |$): the command line must start with the path and end
  // there or at a space, so /opt/a.bc does not match.
  return {.uid = uid, .pattern = "^" + escape_binary_path(binary.string()) + "( |$)"};
}

std::optional<std::filesystem::path> configured_engine_binary(const std::filesystem::path& data_dir,
                                                              const EngineBinarySearch& search,
                                                              StoredBinary stored_use) {
  return find_engine_binary(CliConfig::load(data_dir).binary_path, data_dir.string(), search,
                            stored_use);
}

std::string manual_kill_command(std::span<const std::uint32_t> pids) {
  return fmt::format("sudo kill {}", fmt::join(pids, " "));
}

std::vector<std::uint32_t> engine_process_ids(const EngineMatchPattern& pattern) {
  if (!pattern.uid) return {};
  auto output =
      process::run(pgrep_command(pattern), {.stdin_mode = process::Stdio::null()}, kProgramLimit);
  std::vector<std::uint32_t> ids;
  // A failed run or a non-zero status, which pgrep also returns when nothing matches, gives an
  // empty list.
  if (!output || !output->status.success()) return ids;
  std::string_view rest = output->out;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    auto line = unicode::trim(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    std::uint32_t id = 0;
    const auto [next, error] = std::from_chars(line.data(), line.data() + line.size(), id);
    // A line counts only when all of it is a number that fits in 32 bits; blank lines and partly
    // numeric lines are skipped.
    if (!line.empty() && error == std::errc() && next == line.data() + line.size()) {
      ids.push_back(id);
    }
  }
  return ids;
}

}  // namespace quelt::cli
