#pragma once
// The control API's secret. Every engine start issues a fresh random secret
// that goes into the engine's configuration; the engine then refuses any
// control request without "Authorization: Bearer <secret>", so a stranger
// listening on the port cannot pass for our engine and other local users
// cannot drive it.
//
// The secret is kept in "{data_dir}/controller-secret.json" (owner-only), so
// that a later process can speak to an engine that is still running, and in
// a process-wide port -> secret record that the control API client consults
// for every request (clash_api_client.h).
//
// The secret never reaches a log line, an error text or telemetry.
//
// Thread-safe: the record is guarded by its own mutex.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/engine_error.h"

namespace quelt::engine {

inline constexpr std::string_view kControllerSecretFileName = "controller-secret.json";
// A real record is about 100 bytes; anything larger is not ours.
inline constexpr std::size_t kControllerSecretMaxBytes = 4096;

struct ControllerSecret {
  std::uint16_t api_port = 0;
  std::string secret;  // 64 lower-case hex digits (32 random bytes)
};

// Draws a new secret, writes {"api_port":P,"secret":S} through the atomic
// store writer (mode 0600; the directory is created 0700 when missing) and
// records it for `api_port`. IoError when the random source or the write
// fails; nothing is recorded then.
[[nodiscard]] std::expected<ControllerSecret, EngineError> issue_controller_secret(
    const std::filesystem::path& data_dir, std::uint16_t api_port);

// Reads the file back and records it. Nothing when there is no file.
// IoError when the file is a symlink, larger than kControllerSecretMaxBytes,
// unreadable, or not such a record (the text names the file, never its
// content).
[[nodiscard]] std::expected<std::optional<ControllerSecret>, EngineError> load_controller_secret(
    const std::filesystem::path& data_dir);

// The record of a secret file's text: an object with "api_port" (0..65535)
// and "secret" (64 lower-case hex digits); nothing for anything else.
[[nodiscard]] std::optional<ControllerSecret> parse_controller_secret(std::string_view text);

// The process's record: the secret last issued or loaded for a port.
void record_controller_secret(std::uint16_t api_port, std::string secret);
[[nodiscard]] std::optional<std::string> controller_secret_for(std::uint16_t api_port);

// For an engine an earlier process started: unless a secret is recorded for
// `api_port`, the one kept in `data_dir` is loaded. A missing or unreadable
// file is left to the requests (the engine refuses them).
void know_controller_secret(std::uint16_t api_port, const std::filesystem::path& data_dir);

}  // namespace quelt::engine
