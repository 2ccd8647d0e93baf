#include "cli/engine/engine_process.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <iterator>

#include "cli/cli_config.h"
#include "engine/pattern_processes.h"
#include "platform/process.h"
#include "platform/unicode.h"

namespace quelt::cli {
namespace {

// pgrep and pkill answer at once; this only bounds a hung one.
constexpr std::chrono::seconds kProgramLimit{10};

std::optional<process::ExitStatus> run_quietly(const std::vector<std::string>& argv,
                                               const process::SpawnOptions& options) {
  auto child = process::spawn(argv, options);
  if (!child) return std::nullopt;
  auto status = child->wait_for(kProgramLimit);
  if (!status || !*status) return std::nullopt;  // the Child's destructor kills a hung one
  return **status;
}

std::vector<std::string> match_arguments(const EngineMatchPattern& pattern) {
  return {"-u", std::to_string(pattern.uid.value()), "-f", pattern.pattern};
}

std::vector<std::string> pgrep_command(const EngineMatchPattern& pattern) {
  std::vector<std::string> argv = {"pgrep"};
  std::ranges::move(match_arguments(pattern), std::back_inserter(argv));
  return argv;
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

EngineMatchPattern match_pattern_for(const std::filesystem::path& binary) {
  return match_pattern_for(binary, engine::pattern_match_uid());
}

EngineMatchPattern match_pattern_for(const std::filesystem::path& binary,
                                     std::optional<std::uint32_t> uid) {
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

ProcessCheck engine_process_running(const EngineMatchPattern& pattern) {
  if (!pattern.uid) return ProcessCheck::Unknown;
  const auto status = run_quietly(pgrep_command(pattern), {.stdout_mode = process::Stdio::null(),
                                                           .stderr_mode = process::Stdio::null()});
  if (!status) return ProcessCheck::Unknown;
  if (status->code() == 0) return ProcessCheck::Running;
  if (status->code() == 1) return ProcessCheck::NotRunning;
  return ProcessCheck::Unknown;
}

std::vector<std::uint32_t> engine_process_ids(const EngineMatchPattern& pattern) {
  if (!pattern.uid) return {};
  auto output =
      process::run(pgrep_command(pattern), {.stdin_mode = process::Stdio::null()}, kProgramLimit);
  std::vector<std::uint32_t> ids;
  if (!output || !output->status.success()) return ids;
  std::string_view rest = output->out;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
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
  if (!pattern.uid) return;
  std::vector<std::string> argv = {"pkill"};
  if (signal == KillSignal::Kill) argv.emplace_back("-9");
  std::ranges::move(match_arguments(pattern), std::back_inserter(argv));
  run_quietly(argv, {.stderr_mode = process::Stdio::null()});
}

}  // namespace quelt::cli
