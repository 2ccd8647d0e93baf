#pragma once
// The user's own subscriptions: one encrypted JSON store in the data root,
// read by the node list operations and rewritten only to record each
// entry's node count after a merge.
//
// A store that cannot be read never looks like an empty list: every read
// returns `load_error` beside the content. A store that cannot be read,
// decrypted or parsed is moved aside to "{store}.bak.{unix ms}" and a
// "{store}.corrupt" sentinel holding "1" is written, so later reads keep
// reporting `load_error` until a complete store is written again; the
// write-back refuses to write after a failed read.
//
// Files in the data root: the store "b41f7c92ae05.d7a1" (through the store
// writer: 0600, synced, replaced whole), "{store}.lock" (the advisory lock,
// never removed), "{store}.corrupt" and "{store}.bak.{ms}".
//
// Every access holds the process's store mutex and then an exclusive flock
// on the lock file, blocking without a time limit; a lock that cannot be
// had is logged and the access goes on under the mutex alone. Synchronous;
// any thread. Log tag "[UserSub]".

#include <atomic>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/sources/node_count_update.h"
#include "platform/json.h"

namespace quelt {

struct UserSubEntryFfi {
  std::string id{};
  std::string url{};  // the subscription URL; an "inline" entry's document
  std::string name{};
  bool enabled = false;
  std::uint32_t node_count = 0;
  // Unix time in ms of the last node-count write-back.
  std::uint64_t last_updated_ms = 0;
  std::string name_prefix{};
  std::optional<bool> use_proxy_on_fetch{};  // unset: off
  std::optional<bool> dedupe{};              // unset: on
  std::string kind{};

  bool operator==(const UserSubEntryFfi&) const = default;
};

struct UserSubStoreFfi {
  std::vector<UserSubEntryFfi> entries{};
  // "replaceAll" (trimmed) lets the entries replace the main subscription.
  std::string strategy{};
  bool disclaimer_accepted = false;

  bool operator==(const UserSubStoreFfi&) const = default;
};

struct UserSubEnvelope {
  UserSubStoreFfi content{};
  // The store could not be read: `content` is empty and not to be trusted.
  bool load_error = false;
};

// What the store keeps per process: the mutex taken before the file lock,
// and whether the failed-read warning was logged since the last good load.
struct UserSubProcessState {
  std::mutex store_mutex;
  std::atomic<bool> read_failure_logged{false};
};
UserSubProcessState& process_user_sub_state();

// The store of the data root of `data_dir`. Never fails: a damaged store is
// moved aside (see above) and reported through `load_error`.
[[nodiscard]] UserSubEnvelope load_user_subscriptions(
    std::string_view data_dir, UserSubProcessState& state = process_user_sub_state());

// Records each update's count and the current time on the first entry of
// that id, re-reading the store under the lock; ids no longer there are
// logged and dropped. Writes nothing when the read fails or no entry
// matched; touches nothing for an empty list. Failures are logged.
void write_back_node_counts(std::string_view data_dir, std::span<const NodeCountUpdate> updates,
                            UserSubProcessState& state = process_user_sub_state());

// The store path in `data_root`, and its sentinel "{store}.corrupt".
[[nodiscard]] std::string user_sub_store_path(std::string_view data_root);
[[nodiscard]] std::string corrupt_sentinel_path(std::string_view data_root);

// The strict reading of a decrypted store: keys case-sensitive, unknown keys
// skipped, the second spellings node_count, last_updated_ms, name_prefix,
// use_proxy_on_fetch and disclaimer_accepted accepted, a key given twice
// (in either spelling) refused, null only for the two optional switches,
// nothing but white space after the document.
[[nodiscard]] std::expected<UserSubStoreFfi, json::JsonError> parse_user_sub_store(
    std::string_view text);
// The compact stored JSON: keys in declaration order, unset switches null.
[[nodiscard]] std::string user_sub_store_json(const UserSubStoreFfi& store);

}  // namespace quelt
