#pragma once
// The front end's own settings store: one encrypted file "a8f3d2c1" in the
// data directory holding the panel login, the cached node list and delay
// results, the chosen node, the engine binary, the two local ports and
// whether a connection is recorded.
//
// No cache and no lock: every caller loads afresh, changes the fields it
// owns and saves the whole record; of two overlapping changes the later save
// wins. A save replaces the file atomically, so readers in other processes
// or threads see the old or the new file, never a mix.
//
// The store replaced a plain JSON file "config.json", which load() takes
// over once (and removes only after the encrypted store was saved).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/file_failure.h"

namespace quelt::cli {

inline constexpr char kCliConfigFileName[] = "a8f3d2c1";
inline constexpr char kLegacyCliConfigFileName[] = "config.json";
inline constexpr std::uint16_t kDefaultProxyPort = 2080;
inline constexpr std::uint16_t kDefaultApiPort = 9091;

struct CliConfig {
  // The panel login (the Session record as JSON); absent: not logged in.
  std::optional<std::string> session_json{};
  std::optional<std::string> panel_url{};              // panel address of the login
  std::optional<std::string> panel_type{};             // panel kind of the login
  std::optional<std::string> nodes_json{};             // cached node list: a JSON array as text
  std::optional<std::string> selected_node{};          // name of the chosen node
  std::optional<std::string> binary_path{};            // engine binary of the last connect
  std::optional<std::vector<std::string>> sub_urls{};  // subscription addresses of the login
  std::optional<std::string> node_delays{};     // results of the last delay test, JSON as text
  std::uint16_t port = kDefaultProxyPort;       // local mixed proxy port (0 reads as 2080)
  std::uint16_t api_port = kDefaultApiPort;     // engine control API port (0 reads as 9091)
  bool connected = false;                       // a connection is recorded
  bool tun_enabled = false;                     // the recorded connection uses TUN
  std::optional<std::string> panel_identity{};  // panel identity recorded at start-up

  // The record in the data directory: the store, else the legacy file
  // (migrated), else the default record. Never fails: an unreadable,
  // undecryptable or rejected file looks like no file.
  static CliConfig load(const std::filesystem::path& data_dir);

  // Writes the whole record, encrypted, through the atomic store writer,
  // making a missing data directory (0700) first. Failures are logged at
  // WARN and leave the previous file in place; the error names the store
  // and the reason, for the commands whose outcome is the saved record.
  [[nodiscard]] std::expected<void, FileFailure> save(const std::filesystem::path& data_dir) const;

  bool operator==(const CliConfig&) const = default;
};

std::filesystem::path cli_config_path(const std::filesystem::path& data_dir);

// Drops what belongs to the account of one panel: the session, the panel
// address and kind, the cached nodes, the chosen node, the subscription
// addresses and the delay results. The engine binary, the ports, the
// connection flags and the panel identity stay.
void forget_account(CliConfig& config);

// The JSON form: one compact object, all thirteen keys in declaration order,
// absent optional fields as null.
std::string cli_config_json(const CliConfig& config);

// Reads the JSON form strictly: keys in any order, unknown keys skipped, a
// repeated key, a missing `port`, `api_port`, `connected` or `tun_enabled`,
// or a value of the wrong type or range rejects the document; the error is
// the reader's text ("missing field `tun_enabled` at line 1 column 80").
// Ports of 0 are read as the defaults.
[[nodiscard]] std::expected<CliConfig, std::string> parse_cli_config(std::string_view json_text);

}  // namespace quelt::cli
