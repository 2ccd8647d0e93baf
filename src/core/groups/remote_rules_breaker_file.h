#pragma once
// The remote-rule breaker's record for other processes: when an engine
// start fails with remote rules merged and the breaker (process-wide, in
// memory) trips, its reason and this process's id are written, encrypted,
// to the file of logical name "remote_rules_disabled" in the data root:
//   {"reason":"ui_rrule_reason_engine_reject","pid":4242}
// ([reason, pid] is read as well). A later successful engine start removes
// it. An empty data root reads, writes and removes nothing.
//
// Blocking; no lock: every write replaces the file whole, and the clear
// path leaves the record of another live process alone.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fs.h"

namespace quelt {

class QueltCore;

inline constexpr std::string_view kRemoteRulesDisabledLogicalName = "remote_rules_disabled";
// A larger record reads as none.
inline constexpr std::size_t kRemoteRulesDisabledMaxBytes = 4096;

struct PersistedDisabledReason {
  std::string reason;
  std::uint32_t pid = 0;  // the process that wrote it

  bool operator==(const PersistedDisabledReason&) const = default;
};

// The plain JSON text; nothing when it does not read.
[[nodiscard]] std::optional<PersistedDisabledReason> parse_persisted_disabled_reason(
    std::string_view text);
// The record's path in `data_root`.
[[nodiscard]] std::filesystem::path remote_rules_disabled_path(
    const std::filesystem::path& data_root);
// Nothing for a missing, unreadable or undecryptable record.
[[nodiscard]] std::optional<PersistedDisabledReason> read_persisted_disabled_reason(
    const std::filesystem::path& data_root);
// A missing file is a success.
[[nodiscard]] fs::Result<void> remove_remote_rules_disabled_file(
    const std::filesystem::path& data_root);

// The breaker's hook. A non-empty reason writes the record with this
// process's id; none (or an empty one) removes it unless it names another
// process that is still alive. Failures are logged only.
void persist_remote_rules_disabled(QueltCore& core, const std::optional<std::string>& reason);

}  // namespace quelt
