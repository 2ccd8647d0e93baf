/*
 * Builds pgrep/pkill match patterns for the engine and runs those programs with bounded waits. A
 * known binary path is turned into an anchored, regex-escaped full-command-line pattern; without
 * one, the exact process name is matched. The pattern comes either from the stored binary_path or
 * from find_engine_binary. pgrep answers are turned into a three-way check or a list of ids, and
 * pkill is run first through sudo -n and then directly. The same pattern also yields a
 * shell-quoted command the user can run by hand.
 */
#include "cli/engine_process.h"

#include <charconv>
#include <chrono>

#include "cli/cli_config.h"
#include "platform/process.h"
#include "platform/unicode.h"

namespace quelt::cli {
namespace {

// pgrep, pkill and sudo -n answer at once; this only bounds a hung one.
constexpr std::chrono::seconds kProgramLimit{10};

// Returns nullopt when the program cannot be spawned or gives no exit status within kProgramLimit;
// otherwise returns its exit status.
std::optional<process::ExitStatus> run_quietly(const std::vector<std::string>& argv,
                                               const process::SpawnOptions& options) {
  auto child = process::spawn(argv, options);
  if (!child) return std::nullopt;
  auto status = child->wait_for(kProgramLimit);
  if (!status || !*status) return std::nullopt;  // the Child's destructor kills a hung one
  return **status;
}

// Example: pattern ("-f", "^/opt/m( |$)") with KillSignal::Kill gives {"pkill", "-9", "-f",
// "^/opt/m( |$)"}. With Terminate the "-9" is left out.
std::vector<std::string> pkill_arguments(const EngineMatchPattern& pattern, KillSignal signal) {
  std::vector<std::string> argv = {"pkill"};
  if (signal == KillSignal::Kill) argv.emplace_back("-9");
  argv.push_back(pattern.flag);
  argv.push_back(pattern.pattern);
  return argv;
}

}  // namespace

// Each special character gets one backslash, so a dot in a path matches only a dot. For example,
// "/usr/bin/mihomo.v2" becomes "/usr/bin/mihomo\.v2".
std::string escape_binary_path(std::string_view path) {
  constexpr std::string_view kSpecial = "$()*+.?[]\\^{}|";
  std::string out;
  for (char c : path) {
    if (kSpecial.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

EngineMatchPattern match_pattern_for(const std::optional<std::filesystem::path>& binary) {
  if (!binary) return {.flag = "-x", .pattern = kEngineName};
  // The leading "^" and the trailing "( |$)" make -f match only command lines that start with this
  // exact path, followed by a blank or the end. So "/usr/bin/mihomo-old" or a line that merely
  // mentions the path later does not match.
  return {.flag = "-f", .pattern = "^" + escape_binary_path(binary->string()) + "( |$)"};
}

EngineMatchPattern engine_match_pattern(const std::filesystem::path& data_dir,
                                        const EngineBinarySearch& search) {
  const auto config = CliConfig::load(data_dir);
  // A blank or whitespace-only stored path is ignored in favour of the search. A non-blank one is
  // used untrimmed.
  if (config.binary_path && !unicode::trim(*config.binary_path).empty()) {
    return match_pattern_for(std::filesystem::path(*config.binary_path));
  }
  return match_pattern_for(find_engine_binary(data_dir, search));
}

std::string manual_kill_command(const EngineMatchPattern& pattern) {
  std::string quoted;
  // Each single quote closes the quoting, adds an escaped quote and reopens it. For example,
  // pattern a'b is printed as 'a'\''b'.
  for (char c : pattern.pattern) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return "sudo pkill " + pattern.flag + " '" + quoted + "'";
}

ProcessCheck engine_process_running(const EngineMatchPattern& pattern) {
  const auto status =
      run_quietly({"pgrep", pattern.flag, pattern.pattern},
                  {.stdout_mode = process::Stdio::null(), .stderr_mode = process::Stdio::null()});
  // A spawn failure or timeout is Unknown, not NotRunning, so callers cannot mistake a missing
  // pgrep for a stopped engine.
  if (!status) return ProcessCheck::Unknown;
  if (status->code() == 0) return ProcessCheck::Running;
  if (status->code() == 1) return ProcessCheck::NotRunning;
  return ProcessCheck::Unknown;
}

std::vector<std::uint32_t> engine_process_ids(const EngineMatchPattern& pattern) {
  auto output = process::run({"pgrep", pattern.flag, pattern.pattern},
                             {.stdin_mode = process::Stdio::null()}, kProgramLimit);
  std::vector<std::uint32_t> ids;
  // Any non-success exit, including pgrep's "no match", yields an empty list.
  if (!output || !output->status.success()) return ids;
  std::string_view rest = output->out;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    // Each output line is trimmed and kept only if the whole line is a decimal number that fits in
    // 32 bits. Empty or malformed lines are skipped.
    auto line = unicode::trim(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    std::uint32_t id = 0;
    const auto [next, error] = std::from_chars(line.data(), line.data() + line.size(), id);
    if (!line.empty() && error == std::errc() && next == line.data() + line.size()) {
      ids.push_back(id);
    }
  }
  return ids;
}

void pkill_engine(const EngineMatchPattern& pattern, KillSignal signal) {
  auto argv = pkill_arguments(pattern, signal);
  // With -n, sudo fails at once instead of asking for a password, and stdin is null as well, so no
  // prompt can block.
  std::vector<std::string> with_sudo = {"sudo", "-n"};
  with_sudo.insert(with_sudo.end(), argv.begin(), argv.end());
  run_quietly(with_sudo, {.stdin_mode = process::Stdio::null(),
                          .stdout_mode = process::Stdio::null(),
                          .stderr_mode = process::Stdio::null()});
  // The plain pkill always runs too, whatever sudo did. It covers engines this user may signal
  // without sudo, and its stdout is inherited.
  run_quietly(argv, {.stderr_mode = process::Stdio::null()});
}

}  // namespace quelt::cli
