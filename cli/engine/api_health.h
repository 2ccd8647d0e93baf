#pragma once
// Whether this data directory's engine answers on its control port. A port
// that accepts connections says nothing about whose program listens there:
// it counts as our engine only when its listener is the socket of the
// engine a launch record names (engine_listener.h, as for `proxy-port`),
// GET /version answers with our control secret and refuses a request
// without it (engine/clash_api.h). A foreign listener is logged (WARN)
// with the busy port. Our engine restarted by another quelt-cli of this
// account answers once the secret its starter stored is taken (the control
// API client does that); one that refuses that secret too is told apart.
//
// Logs under quelt_cli::commands; blocks for at most about two seconds.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace quelt::cli {

// The control port the engine of `data_dir` listens on: the recorded
// launch's while that engine runs (a start moves a port another program
// holds), else `stored_port` (the settings store's).
std::uint16_t engine_api_port(const std::filesystem::path& data_dir, std::uint16_t stored_port);

// What answers on a control port.
enum class ControlPortAnswer {
  OurEngine,  // our engine, with this process's secret
  // Nothing, another program, or our engine not answering in time.
  NotOurEngine,
  // Our engine, refusing this process's secret and the one its starter
  // stored (engine/controller_secret.h): another quelt-cli of this account
  // restarted it with a secret this process cannot take.
  RefusesThisProcess,
};

ControlPortAnswer check_control_port(const std::filesystem::path& data_dir, std::uint16_t port);

// Whether check_control_port finds our engine.
bool api_health_check(const std::filesystem::path& data_dir, std::uint16_t port);

// engine_api_port when our engine answers there; none otherwise.
std::optional<std::uint16_t> live_engine_api_port(const std::filesystem::path& data_dir,
                                                  std::uint16_t stored_port);

}  // namespace quelt::cli
