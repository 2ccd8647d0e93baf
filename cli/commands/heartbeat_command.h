#pragma once
// The `heartbeat` subcommand: reports this device once, for the stored
// login, to the operator's device-guard endpoint and tells by text and exit
// code whether the account may use it. The device guard's configuration is
// the `deviceLimit` section of the built-in copy of the application
// configuration, the one the start-up reads (QUELT_BUNDLED_APP_CONFIG
// replaces it for a run), never the remote one. Asks nothing; needs no
// terminal.
//
// Blocks the calling thread: the account refresh, then one fixed wait of
// 8 s for the report (none when the guard is not configured).

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <thread>

#include "cli/core_start.h"

namespace quelt::cli {

struct HeartbeatOptions {
  // Brings the core up for the data directory.
  std::function<std::expected<CoreHandle, CoreError>(const std::string& data_dir)> start_core =
      &init_core;
  // Takes the wait between the start of the heartbeat and its reading.
  std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds pause) {
    std::this_thread::sleep_for(pause);
  };
};

// The process's exit code: 0 reported (or the device guard not configured),
// 1 the core cannot start, no login is stored (kNoProviderAddressLine when
// the build names no provider either), or the report cannot be made or
// read, 2 the device is restricted.
int cmd_heartbeat(const std::string& data_dir, const HeartbeatOptions& options = {});

}  // namespace quelt::cli
