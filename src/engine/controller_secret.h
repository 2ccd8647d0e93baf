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
// Another process of this account (a second menu on the same home) may
// restart the engine with a new secret while this one holds the old: the
// engine then refuses this process's requests. The record remembers which
// directory each port's secret is kept in, so that the client can take the
// new one from there (renew_controller_secret), and marks a port whose
// engine refuses every secret this process can have.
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
// IoError when the file is a symlink, anything but a regular file, owned by
// another account than this run's (launch_record.h's RecordOwners), larger
// than kControllerSecretMaxBytes, unreadable, or not such a record (the
// text names the file, never its content).
[[nodiscard]] std::expected<std::optional<ControllerSecret>, EngineError> load_controller_secret(
    const std::filesystem::path& data_dir);

// The record of a secret file's text: an object with "api_port" (0..65535)
// and "secret" (64 lower-case hex digits); nothing for anything else.
[[nodiscard]] std::optional<ControllerSecret> parse_controller_secret(std::string_view text);

// The process's record: the secret last issued, loaded or renewed for a
// port, and the engine data directory whose file keeps it (empty when not
// known: such a secret cannot be renewed).
void record_controller_secret(std::uint16_t api_port, std::string secret,
                              std::filesystem::path data_dir = {});
[[nodiscard]] std::optional<std::string> controller_secret_for(std::uint16_t api_port);

// For an engine an earlier process started: unless a secret is recorded for
// `api_port`, the one kept in `data_dir` is loaded. A missing or unreadable
// file is left to the requests (the engine refuses them).
void know_controller_secret(std::uint16_t api_port, const std::filesystem::path& data_dir);

// The engine on `api_port` refused `refused` (401): the secret to send
// instead, recorded for the port, or none. When another request has
// renewed the port's secret meanwhile, that one. Otherwise the secret kept
// in the port's data directory, taken only when
//  - the listener on the port is the engine that directory's launch record
//    names (judge_loopback_listener says OurEngine), so the stored secret
//    never goes to another program;
//  - the file passes load_controller_secret's checks and names this port;
//  - it holds another secret than the refused one.
// When none can be had, the port is marked refused. Blocking (the socket
// tables, /proc and a small file).
[[nodiscard]] std::optional<std::string> renew_controller_secret(std::uint16_t api_port,
                                                                 std::string_view refused);

// The engine refused `secret` as well (after a renewal): the port is marked
// refused while `secret` is still its record.
void mark_controller_secret_refused(std::uint16_t api_port, std::string_view secret);

// Whether our engine on `api_port` refuses every secret this process could
// have for it: another process of this account restarted it with a secret
// this one cannot take. A new secret recorded for the port clears it.
[[nodiscard]] bool controller_secret_refused(std::uint16_t api_port);

}  // namespace quelt::engine
