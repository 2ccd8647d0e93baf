/*
 * Writes, reads and clears the encrypted breaker record in the data root.
 * persist_remote_rules_disabled resolves the data root from the core and then takes one of two
 * paths. write_record builds the JSON with this process's id, encrypts it and replaces the file
 * atomically. clear_record first reads the current record and deletes it only when its pid does
 * not name another live process. Reading caps the size, checks for UTF-8, decrypts, and hands the
 * text to the one record reader that record() builds. Write and clear failures are logged and
 * never returned.
 */
#include "core/groups/remote_rules_breaker_file.h"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <utility>

#include "core/data_root.h"
#include "core/groups/atomic_file_write.h"
#include "core/quelt_core.h"
#include "foundation/file_names.h"
#include "foundation/storage_crypto.h"
#include "platform/json.h"
#include "platform/json_reader.h"
#include "platform/log.h"

namespace quelt {
namespace {

constexpr std::string_view kTarget = "proxy_ffi::quelt_core::remote_rules";

// Built once on first use. Parsing and reading share this one field list, so both see the same
// keys.
const json::Record<PersistedDisabledReason>& record() {
  static const json::Record<PersistedDisabledReason> reading =
      json::Record<PersistedDisabledReason>("struct PersistedDisabledReason")
          .field("reason", &PersistedDisabledReason::reason)
          .field("pid", &PersistedDisabledReason::pid);
  return reading;
}

std::uint32_t own_pid() { return static_cast<std::uint32_t>(::getpid()); }

// Signals go only to ids that name one process other than init: 0 and 1
// and ids past the signed range (a process group once converted) count as
// gone. A refused probe means the process exists under another user.
bool is_other_live_process(std::uint32_t pid) {
  // Examples: this process's own pid gives false, so its own record gets cleared. 0 and 1 give
  // false. 4294967295 gives false; as a pid_t it would become -1, which kill treats as every
  // process.
  if (pid == own_pid() || pid < 2 ||
      pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) {
    return false;
  }
  // Signal 0 checks only that the target exists; nothing is delivered.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

void write_record(const std::filesystem::path& data_root, const std::string& reason) {
  // Built by hand in the order reason then pid. The pid is widened for append_u64.
  std::string text = R"({"reason":)";
  json::append_string(text, reason);
  text += R"(,"pid":)";
  json::append_u64(text, own_pid());
  text += '}';
  const EncryptResult encrypted = encrypt_for_storage(text);
  // An encryption failure becomes the same error type as a failed write, so one warning covers
  // both.
  std::expected<void, CoreError> written =
      encrypted ? write_file_atomic(remote_rules_disabled_path(data_root), *encrypted)
                : std::unexpected(CoreError::internal(
                      "internal_unexpected", fmt::format("熔断原因加密: {}", encrypted.error())));
  if (!written) {
    log::warn(kTarget, "[RemoteRules] 熔断原因落盘失败，其它进程看不到熔断",
              {{"error", to_string(written.error())}});
  }
}

void clear_record(const std::filesystem::path& data_root) {
  // An unreadable record, or one from this process or a dead one, is removed.
  const std::optional<PersistedDisabledReason> held = read_persisted_disabled_reason(data_root);
  if (held && is_other_live_process(held->pid)) return;
  if (auto removed = remove_remote_rules_disabled_file(data_root); !removed) {
    log::warn(kTarget, "[RemoteRules] 熔断记录删除失败，其它进程可能仍显示旧原因",
              {{"error", removed.error().message()}});
  }
}

}  // namespace

std::optional<PersistedDisabledReason> parse_persisted_disabled_reason(std::string_view text) {
  auto parsed = json::read_text(text, [](json::Source& source) { return record().read(source); });
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::filesystem::path remote_rules_disabled_path(const std::filesystem::path& data_root) {
  return opaque_file_path(data_root.native(), kRemoteRulesDisabledLogicalName);
}

std::optional<PersistedDisabledReason> read_persisted_disabled_reason(
    const std::filesystem::path& data_root) {
  if (data_root.empty()) return std::nullopt;
  auto stored = fs::read_file(remote_rules_disabled_path(data_root), kRemoteRulesDisabledMaxBytes);
  // Bytes that are not valid UTF-8 read as no record, and decryption is never tried.
  if (!stored || !json::is_utf8(*stored)) return std::nullopt;
  return parse_persisted_disabled_reason(decrypt_for_storage(*stored));
}

fs::Result<void> remove_remote_rules_disabled_file(const std::filesystem::path& data_root) {
  if (data_root.empty()) return {};
  return fs::remove_file(remote_rules_disabled_path(data_root));
}

void persist_remote_rules_disabled(QueltCore& core, const std::optional<std::string>& reason) {
  const std::filesystem::path data_root = resolve_data_root(core.data_dir());
  if (data_root.empty()) return;
  // An empty reason counts as a clear, the same as none.
  if (reason && !reason->empty()) {
    write_record(data_root, *reason);
  } else {
    clear_record(data_root);
  }
}

}  // namespace quelt
