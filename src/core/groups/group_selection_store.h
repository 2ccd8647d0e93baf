#pragma once
// The saved proxy-group choices, "group_selections.json" in the data root:
// group name -> member, one compact JSON object (keys ascending) passed
// through the storage encryption; a plain JSON file reads as well. Every
// invocation of the client shares it, and the replay after each engine
// start applies it again.
//
// Reading never fails: content written under another storage key is moved
// aside as "group_selections.staleKey.bak.{ms}", unreadable or unparsable
// content as "group_selections.bak.{ms}" ({ms}: Unix time in milliseconds
// on the core's wall clock, 0 before 1970), and either reads as empty.
//
// load and save take no lock: a read-modify-write holds the core statics'
// group_selections lock around the whole sequence. Writes replace the file
// whole (0600), so a reader in another process sees one complete version.
// Logs under "proxy_ffi::quelt_core::proxy_groups".

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/group_state_seam.h"
#include "foundation/core_error.h"
#include "platform/json.h"

namespace quelt {

class QueltCore;

// The largest proxy-group file read; past it, the file is unreadable.
inline constexpr std::size_t kMaxGroupFileBytes = 16 * 1024 * 1024;

// "{data root}/group_selections.json".
[[nodiscard]] std::filesystem::path group_selections_path(const QueltCore& core);

[[nodiscard]] GroupSelections load_group_selections(QueltCore& core);
// Errors: internal_serialize_failed, internal_unexpected (encryption or
// write failure; the old file is then untouched).
[[nodiscard]] std::expected<void, CoreError> save_group_selections(
    QueltCore& core, const GroupSelections& selections);

// A JSON object of strings, white space allowed after it; a repeated key
// keeps the later value. The error is the parser's text.
[[nodiscard]] std::expected<GroupSelections, json::JsonError> parse_group_selections(
    std::string_view text);

// The whole proxy-group file as UTF-8 text (at most kMaxGroupFileBytes), or
// why it cannot be read.
[[nodiscard]] std::expected<std::string, std::string> read_group_file(
    const std::filesystem::path& path);

// Replaces `target` with `data` all or nothing (mode 0600, synced, no
// temporary left behind). Error: internal_unexpected, detail
// "write {path}: {cause}".
[[nodiscard]] std::expected<void, CoreError> write_group_file_atomic(
    const std::filesystem::path& target, std::string_view data);

}  // namespace quelt
