/*
 * Loads and saves the file of saved group choices, and provides the shared file read and atomic
 * write that the group data cache also uses. Loading reads the file as UTF-8 within the size
 * limit, decrypts it and parses a JSON object of strings. Any failure along the way renames the
 * file aside with a millisecond stamp and yields an empty set, so callers never see an error.
 * Saving builds a JSON object, encrypts it and replaces the file whole.
 */
#include "core/groups/group_selection_store.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/data_root.h"
#include "core/quelt_core.h"
#include "foundation/storage_crypto.h"
#include "platform/fs.h"
#include "platform/json_reader.h"
#include "platform/log.h"
#include "platform/unicode.h"

namespace quelt {
namespace {

constexpr std::string_view kTarget = "proxy_ffi::quelt_core::proxy_groups";
constexpr std::string_view kGroupSelectionsFileName = "group_selections.json";

// Gives wall time in milliseconds from the clock in the core's options. A time before 1970 gives 0
// rather than wrapping when cast to unsigned.
std::uint64_t unix_ms(const QueltCore& core) {
  const auto since_epoch = core.options().engine_clocks.wall_now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The file's name with its "json" extension replaced by `suffix`.
std::filesystem::path backup_path(const std::filesystem::path& path, std::string_view suffix) {
  // Example: "group_selections.json" with suffix "bak.1700" becomes "group_selections.bak.1700".
  std::filesystem::path backup = path;
  backup.replace_extension(suffix);
  return backup;
}

GroupSelections set_aside_corrupt(const QueltCore& core, const std::filesystem::path& path,
                                  const CoreError& error) {
  const std::filesystem::path backup = backup_path(path, fmt::format("bak.{}", unix_ms(core)));
  // A failed rename is only noted in the warning. The result is empty either way, so the same file
  // can be met again on the next load.
  const bool renamed = fs::rename_file(path, backup).has_value();
  log::warn(kTarget, fmt::format("[ProxyGroup] group_selections 损坏: {} → 已备份至 {} ({})",
                                 error.code, backup.string(), renamed ? "成功" : "rename 失败"));
  return {};
}

}  // namespace

std::filesystem::path group_selections_path(const QueltCore& core) {
  return std::filesystem::path(resolve_data_root(core.data_dir())) / kGroupSelectionsFileName;
}

std::expected<GroupSelections, json::JsonError> parse_group_selections(std::string_view text) {
  return json::read_text(text, [](json::Source& source) {
    return json::read_map(source, [](json::Source& s) { return json::read_string(s); });
  });
}

GroupSelections load_group_selections(QueltCore& core) {
  const std::filesystem::path path = group_selections_path(core);
  if (!fs::path_status(path, fs::FollowSymlinks::Yes)) return {};
  auto raw = read_group_file(path);
  if (!raw) {
    return set_aside_corrupt(
        core, path,
        CoreError::internal("internal_unexpected",
                            fmt::format("read {}: {}", path.string(), raw.error())));
  }
  const std::string plain = decrypt_for_storage(*raw);
  // A blank file reads as empty and stays where it is. Non-blank content that decrypts to blank is
  // taken as written under another storage key and renamed aside, not deleted.
  if (unicode::trim(plain).empty()) {
    if (unicode::trim(*raw).empty()) return {};
    const std::filesystem::path backup =
        backup_path(path, fmt::format("staleKey.bak.{}", unix_ms(core)));
    (void)fs::rename_file(path, backup);
    log::warn(kTarget, "[ProxyGroup] group_selections 旧 key 残留,已备份",
              {{"path", backup.string()}});
    return {};
  }
  auto parsed = parse_group_selections(plain);
  if (!parsed) {
    return set_aside_corrupt(
        core, path, CoreError::internal("internal_serialize_failed", parsed.error().text()));
  }
  return std::move(*parsed);
}

std::expected<void, CoreError> save_group_selections(QueltCore& core,
                                                     const GroupSelections& selections) {
  json::Value object = json::Value::object();
  for (const auto& [group, member] : selections) object[group] = member;
  auto stored = encrypt_for_storage(json::dump(object));
  if (!stored) return std::unexpected(CoreError::internal("internal_unexpected", stored.error()));
  return write_group_file_atomic(group_selections_path(core), *stored);
}

std::expected<std::string, std::string> read_group_file(const std::filesystem::path& path) {
  // Reading more than kMaxGroupFileBytes is an error, and non-UTF-8 content is refused before any
  // decryption or parsing.
  auto bytes = fs::read_file(path, kMaxGroupFileBytes);
  if (!bytes) return std::unexpected(bytes.error().message());
  if (!unicode::is_valid_utf8(*bytes)) {
    return std::unexpected(std::string("stream did not contain valid UTF-8"));
  }
  return std::move(*bytes);
}

std::expected<void, CoreError> write_group_file_atomic(const std::filesystem::path& target,
                                                       std::string_view data) {
  if (auto written = fs::write_file_atomic(target, data); !written) {
    return std::unexpected(CoreError::internal(
        "internal_unexpected",
        fmt::format("write {}: {}", target.string(), written.error().message())));
  }
  return {};
}

}  // namespace quelt
