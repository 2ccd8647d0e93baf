#pragma once
// Runs the real program as "qc" on a pseudo-terminal, the way a user starts
// the interactive menu: a temporary HOME (data in ~/.qc), telemetry off, a
// fake `sudo` that refuses (the machine may have none, and tests must never
// reach the real one) first on PATH, and helpers to read what appeared on
// the screen since the last step and to pick menu items by position.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "cli/cli_config.h"
#include "engine_double/engine_double_harness.h"
#include "run_cli_process.h"
#include "support/pty_driver.h"
#include "support/temp_dir.h"

namespace quelt::cli {

class MenuRoad : public ::testing::Test {
 protected:
  MenuRoad() {
    std::filesystem::create_symlink(kCliProgram, bin_ / "qc");
    testing::write_text_file(bin_ / "sudo", "#!/bin/sh\nexit 1\n");
    std::filesystem::permissions(bin_ / "sudo", std::filesystem::perms::owner_all);
    std::filesystem::create_directories(data_dir());
  }

  std::filesystem::path data_dir() const { return home_ / ".qc"; }
  std::filesystem::path program() const { return bin_ / "qc"; }

  // A store whose engine pattern matches no process of another test, with
  // ports nothing listens on: with no store the stop on quit would fall back
  // to every process named mihomo when something answered on 9091.
  CliConfig store_base() const {
    CliConfig config;
    config.binary_path = (bin_ / "no-such-engine").string();
    config.port = testing::free_port();
    config.api_port = testing::free_port();
    return config;
  }
  void seed(const CliConfig& config) const { ASSERT_TRUE(config.save(data_dir())); }

  // A new start's screen is read from its beginning.
  void start(std::vector<std::string> args = {}) {
    seen_ = 0;
    std::vector<std::string> argv{program().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    const char* path = std::getenv("PATH");
    std::vector<std::pair<std::string, std::string>> env = {
        {"HOME", home_.path().string()},
        {"QUELT_TELEMETRY_DSN", ""},
        {"QUELT_APP_CONFIG_URLS", ""},
        {"QUELT_BUNDLED_APP_CONFIG", ""},
        {"PATH", bin_.path().string() + ":" + (path != nullptr ? path : "/usr/bin:/bin")}};
    for (const auto& [name, value] : env_overrides_) {
      const auto same = [&name](const auto& entry) { return entry.first == name; };
      if (auto it = std::find_if(env.begin(), env.end(), same); it != env.end()) {
        it->second = value;
      } else {
        env.emplace_back(name, value);
      }
    }
    for (const std::string& name : env_removed_) {
      std::erase_if(env, [&name](const auto& entry) { return entry.first == name; });
    }
    pty_ = std::make_unique<testing::PtyDriver>(argv, testing::PtyOptions{.env_set = std::move(env),
                                                                          .env_remove = env_removed_,
                                                                          .columns = 100,
                                                                          .rows = 40});
    ASSERT_TRUE(pty_->started());
  }

  // Waits until `text` appears after what earlier steps consumed; the
  // screen so far goes into the failure message.
  ::testing::AssertionResult see(std::string_view text,
                                 std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      const std::string out = pty_->output();
      const auto found = out.find(text, seen_);
      if (found != std::string::npos) {
        seen_ = found + text.size();
        return ::testing::AssertionSuccess();
      }
      if (std::chrono::steady_clock::now() > deadline) {
        return ::testing::AssertionFailure() << "never saw \"" << text << "\"; screen:\n"
                                             << pty_->screen();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // Everything written after what earlier steps consumed.
  std::string unseen() const { return pty_->output().substr(seen_); }

  // Waits for the list whose first entry is `first` (drawn with the
  // highlight), then picks the entry at `index`.
  ::testing::AssertionResult choose(std::string_view first_label, std::size_t index) {
    auto shown = see(std::string("> ") + std::string(first_label));
    if (shown) pick(index);
    return shown;
  }

  // In a list already shown with the highlight on its first entry: moves
  // down `index` times and presses Enter.
  void pick(std::size_t index) {
    std::string keys;
    for (std::size_t i = 0; i < index; ++i) keys += "\x1b[B";
    pty_->send(keys + "\r");
  }

  // Replace (or add to) the program's environment at the next start().
  std::vector<std::pair<std::string, std::string>> env_overrides_;
  // Left out of the program's environment at the next start().
  std::vector<std::string> env_removed_;
  testing::TempDir home_;
  testing::TempDir bin_;
  std::unique_ptr<testing::PtyDriver> pty_;
  std::size_t seen_ = 0;
};

}  // namespace quelt::cli
