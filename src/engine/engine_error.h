#pragma once
// The failure of an engine manager or adapter operation. A plain value:
// copied and moved freely. The core maps it to a stable error code
// (foundation/core_error.h).

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace quelt::engine {

// A local port that someone else holds, with the PIDs seen listening on it
// (empty when they could not be told).
struct BusyPort {
  std::uint16_t port = 0;
  std::vector<std::uint32_t> pids{};

  bool operator==(const BusyPort&) const = default;
};

struct EngineError {
  enum class Kind : std::uint8_t {
    NotRunning,
    AlreadyRunning,
    StartFailed,
    UserCancelled,
    StopFailed,
    ConfigError,
    BinaryNotFound,
    ProcessExited,
    CommError,
    SwitchFailed,
    IoError,
    Timeout,
  };

  Kind kind = Kind::NotRunning;
  std::string text;            // the detail of the kinds that carry a text
  std::int32_t exit_code = 0;  // ProcessExited only
  // StartFailed only: the ports that stopped the start because they were
  // taken; `text` then says the same in its log form.
  std::vector<BusyPort> busy_ports{};

  static EngineError not_running() { return {Kind::NotRunning, {}, 0}; }
  static EngineError already_running() { return {Kind::AlreadyRunning, {}, 0}; }
  static EngineError start_failed(std::string text) {
    return {Kind::StartFailed, std::move(text), 0};
  }
  static EngineError ports_taken(std::string text, std::vector<BusyPort> ports) {
    return {Kind::StartFailed, std::move(text), 0, std::move(ports)};
  }
  static EngineError user_cancelled() { return {Kind::UserCancelled, {}, 0}; }
  static EngineError stop_failed(std::string text) {
    return {Kind::StopFailed, std::move(text), 0};
  }
  static EngineError config_error(std::string text) {
    return {Kind::ConfigError, std::move(text), 0};
  }
  static EngineError binary_not_found(std::string text) {
    return {Kind::BinaryNotFound, std::move(text), 0};
  }
  static EngineError process_exited(std::int32_t exit_code) {
    return {Kind::ProcessExited, {}, exit_code};
  }
  static EngineError comm_error(std::string text) { return {Kind::CommError, std::move(text), 0}; }
  static EngineError switch_failed(std::string text) {
    return {Kind::SwitchFailed, std::move(text), 0};
  }
  static EngineError io_error(std::string text) { return {Kind::IoError, std::move(text), 0}; }
  static EngineError timeout(std::string text) { return {Kind::Timeout, std::move(text), 0}; }

  bool operator==(const EngineError&) const = default;
};

// "Engine not running", "Failed to start engine: {}", "Process exited with
// code: {}", ... one fixed text per kind, the detail in place of "{}".
inline std::string to_string(const EngineError& error) {
  using K = EngineError::Kind;
  switch (error.kind) {
    case K::NotRunning:
      return "Engine not running";
    case K::AlreadyRunning:
      return "Engine already running";
    case K::StartFailed:
      return fmt::format("Failed to start engine: {}", error.text);
    case K::UserCancelled:
      return "User cancelled authorization";
    case K::StopFailed:
      return fmt::format("Failed to stop engine: {}", error.text);
    case K::ConfigError:
      return fmt::format("Config error: {}", error.text);
    case K::BinaryNotFound:
      return fmt::format("Binary not found: {}", error.text);
    case K::ProcessExited:
      return fmt::format("Process exited with code: {}", error.exit_code);
    case K::CommError:
      return fmt::format("Communication error: {}", error.text);
    case K::SwitchFailed:
      return fmt::format("Engine switch failed: {}", error.text);
    case K::IoError:
      return fmt::format("IO error: {}", error.text);
    case K::Timeout:
      return fmt::format("Timeout: {}", error.text);
  }
  return {};
}

// "NotRunning", "StartFailed(\"x\")", "ProcessExited(1)": the kind's name, and
// the carried value's debug form in parentheses for the kinds that carry one.
[[nodiscard]] std::string debug_text(const EngineError& error);

}  // namespace quelt::engine
