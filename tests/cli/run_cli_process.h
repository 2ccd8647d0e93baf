#pragma once
// Runs the built quelt-cli the way a shell does, with a temporary HOME and
// telemetry off, for tests of the process entry.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.h"

namespace quelt::cli {

inline const std::filesystem::path kCliProgram = QUELT_CLI_PROGRAM;

// `program` may be a symlink to kCliProgram, to start it under another name.
// `extra_env` adds variables or replaces those set here.
inline process::Output run_cli_process(
    const std::vector<std::string>& args, const std::filesystem::path& home,
    const std::filesystem::path& program = kCliProgram,
    std::vector<std::pair<std::string, std::string>> extra_env = {}) {
  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  process::SpawnOptions options{.stdin_mode = process::Stdio::null()};
  // No telemetry, and no fetch of the operator's app settings.
  options.env_set = {{"HOME", home.string()},
                     {"QUELT_TELEMETRY_DSN", ""},
                     {"QUELT_APP_CONFIG_URLS", ""},
                     {"QUELT_BUNDLED_APP_CONFIG", ""}};
  for (auto& [name, value] : extra_env) {
    const auto same = [&name](const auto& entry) { return entry.first == name; };
    if (auto it = std::find_if(options.env_set.begin(), options.env_set.end(), same);
        it != options.env_set.end()) {
      it->second = std::move(value);
    } else {
      options.env_set.emplace_back(std::move(name), std::move(value));
    }
  }
  auto result = process::run(argv, options, std::chrono::seconds(60));
  EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().message());
  if (!result) return process::Output{.status = process::ExitStatus::from_wait_status(255 << 8)};
  return std::move(*result);
}

}  // namespace quelt::cli
