#pragma once
// The engine's life state and the failure an adapter records in it. Plain
// values, copied freely. Their debug texts ("Error(ProcessDied { exit_code:
// 1 })") are what log lines print as "state={}".

#include <cstdint>
#include <string>
#include <utility>

namespace quelt::engine {

struct AdapterError {
  enum class Kind : std::uint8_t {
    ProcessDied,            // exit_code: -1 for a signal, -2 when no handle was held
    StartTimeout,
    BinaryMissing,
    WintunMissing,
    TunConfigWriteFailed,   // detail
    TunStartFailed,         // detail
    TunExited,              // detail
    StartFailed,            // detail
    StartRetriesExhausted,  // attempts
    Other,                  // detail
  };

  Kind kind = Kind::Other;
  std::int32_t exit_code = 0;  // ProcessDied only
  std::uint32_t attempts = 0;  // StartRetriesExhausted only
  std::string detail;          // the kinds that carry a text

  static AdapterError process_died(std::int32_t exit_code) {
    return make(Kind::ProcessDied, exit_code, 0, {});
  }
  static AdapterError start_timeout() { return make(Kind::StartTimeout, 0, 0, {}); }
  static AdapterError binary_missing() { return make(Kind::BinaryMissing, 0, 0, {}); }
  static AdapterError wintun_missing() { return make(Kind::WintunMissing, 0, 0, {}); }
  static AdapterError tun_config_write_failed(std::string detail) {
    return make(Kind::TunConfigWriteFailed, 0, 0, std::move(detail));
  }
  static AdapterError tun_start_failed(std::string detail) {
    return make(Kind::TunStartFailed, 0, 0, std::move(detail));
  }
  static AdapterError tun_exited(std::string detail) {
    return make(Kind::TunExited, 0, 0, std::move(detail));
  }
  static AdapterError start_failed(std::string detail) {
    return make(Kind::StartFailed, 0, 0, std::move(detail));
  }
  static AdapterError start_retries_exhausted(std::uint32_t attempts) {
    return make(Kind::StartRetriesExhausted, 0, attempts, {});
  }
  static AdapterError other(std::string detail) {
    return make(Kind::Other, 0, 0, std::move(detail));
  }

  bool operator==(const AdapterError&) const = default;

 private:
  static AdapterError make(Kind kind, std::int32_t exit_code, std::uint32_t attempts,
                           std::string detail) {
    AdapterError error;
    error.kind = kind;
    error.exit_code = exit_code;
    error.attempts = attempts;
    error.detail = std::move(detail);
    return error;
  }
};

// "ProcessDied { exit_code: 1 }", "StartTimeout", "StartFailed { detail:
// \"x\" }": texts quoted with escapes, numbers in decimal.
[[nodiscard]] std::string debug_text(const AdapterError& error);

struct EngineState {
  enum class Kind : std::uint8_t { Idle, Starting, Running, Stopping, Error };

  Kind kind = Kind::Idle;
  AdapterError error;  // meaningful only in Error

  static EngineState idle() { return {}; }
  static EngineState starting() { return {Kind::Starting, {}}; }
  static EngineState running() { return {Kind::Running, {}}; }
  static EngineState stopping() { return {Kind::Stopping, {}}; }
  static EngineState failed(AdapterError error) { return {Kind::Error, std::move(error)}; }

  bool is_error() const { return kind == Kind::Error; }
  // A start is accepted only in Idle and Error.
  bool accepts_start() const { return kind == Kind::Idle || kind == Kind::Error; }

  bool operator==(const EngineState& other) const {
    return kind == other.kind && (kind != Kind::Error || error == other.error);
  }
};

// "Idle", "Starting", "Running", "Stopping", "Error(" + the error's debug
// text + ")".
[[nodiscard]] std::string debug_text(const EngineState& state);

}  // namespace quelt::engine
