#pragma once
// "group_data_cache.json" in the data root: the last proxy-group list the
// engine gave, kept so that a later group list (from this process or
// another) still has one while the engine is down or busy. A compact JSON
// array of ProxyGroupUi records (absent values as null) passed through the
// storage encryption; a plain JSON file reads as well. Written whole (0600)
// from every live snapshot; a file written under another storage key is
// deleted when met.
//
// No lock: each write replaces the file whole, so a reader sees one
// complete version. Logs under "proxy_ffi::quelt_core::proxy_groups".

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/groups/proxy_group_ui.h"
#include "foundation/core_error.h"
#include "platform/json.h"

namespace quelt {

class QueltCore;

// "{data root}/group_data_cache.json".
[[nodiscard]] std::filesystem::path group_data_cache_path(const QueltCore& core);

// Errors (each already logged as an internal error): internal_unexpected
// (encryption or write failure).
[[nodiscard]] std::expected<void, CoreError> save_group_data_cache(
    QueltCore& core, std::span<const ProxyGroupUi> groups);
// The saved records in file order; none when there is no file, it cannot be
// read or parsed (an internal error is logged), or it was written under
// another storage key (then it is deleted, with a WARN).
[[nodiscard]] std::optional<std::vector<ProxyGroupUi>> load_group_data_cache(QueltCore& core);

// The compact JSON array of the records, keys in declaration order.
[[nodiscard]] std::string proxy_groups_to_json(std::span<const ProxyGroupUi> groups);
// Reads such an array strictly: every key required except nowLatencyMs and
// labelKey (absent or null), unknown keys ignored, a repeated key, a wrong
// type or an integer outside the signed 32-bit range refused, only white
// space after the array.
[[nodiscard]] std::expected<std::vector<ProxyGroupUi>, json::JsonError> parse_proxy_groups(
    std::string_view text);

}  // namespace quelt
