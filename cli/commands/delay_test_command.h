#pragma once
// The batch delay test of the cached nodes (menu item "test", and after a
// login): the core runs it as a job through an engine's control API; the
// front end prints each node as it finishes, then the summary, stores the
// delays (`node_delays`) and prints the ranking.
//
// The test goes through the engine that answers on the stored control port,
// else through a standby engine the core starts for the cached nodes, which
// is stopped again at the end; an engine that already answered is left
// alone. When neither can be had, the user reads why once (the
// missing-engine hint, the engine's reason, or that another quelt-cli of
// this account restarted the engine: delay_test_engine.h) and nothing is
// tested; an engine restarted so mid-test ends the test the same way, its
// unmeasured nodes not shown and the stored delays kept. Blocks the
// calling thread: polls every 300 ms for at most 120 s, then cancels the
// job.

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "core/engine_binary_search.h"
#include "core/settings/app_settings.h"

namespace quelt {
class QueltCore;
}

namespace quelt::cli {

struct DelayTestOptions {
  // Every pause between two polls goes through this.
  std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds pause) {
    std::this_thread::sleep_for(pause);
  };
  std::chrono::milliseconds poll_interval{300};
  // After this, rows still pending count as timed out.
  std::chrono::milliseconds deadline{std::chrono::seconds(120)};
  // Where the standby engine's binary is looked for when none is stored.
  EngineBinarySearch search = EngineBinarySearch::of_this_program();
};

// Tests every cached node and stores the delays; nothing happens without
// cached nodes. With delay tests switched off in `settings` it only says so
// and keeps the stored delays.
void run_delay_test(QueltCore& core, const std::string& data_dir, const AppSettings& settings,
                    const DelayTestOptions& options = {});

// The menu command: refuses when delay tests are switched off or no node
// is cached (on stderr), then runs run_delay_test.
void cmd_test(QueltCore& core, const std::string& data_dir, const AppSettings& settings,
              const DelayTestOptions& options = {});

}  // namespace quelt::cli
