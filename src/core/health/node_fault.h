#pragma once
// The node fault notice and the select marker: two small documents that let
// the program's processes, side by side on one engine, agree about the
// health of the node in use.
//
// - The notice (core/health/node_fault_notice.h) is published by a health
//   check that found the main group's node down with automatic switching
//   off; it goes when the node answers again, the engine stops, or the user
//   picks another node; a front end that showed it acknowledges it.
// - The marker {group, node, at_ms} is rewritten by every node selection
//   before it is applied, so a health check in any process that began
//   earlier drops its conclusion.
//
// Both are compact JSON, encrypted for storage, in the data root under the
// opaque names of "node_fault_notice" and "node_select_marker", replaced
// whole through the store writer (0600, synced, renamed over the old one)
// and read back strictly (a repeated key, a missing field or a value of the
// wrong type or width makes the document invalid; the array form of the
// fields is accepted). Every reading failure counts as no document. The core's
// node_fault_notice cell mirrors the last notice this process read or
// wrote; without a data root it is the only store.
//
// Within a process node_switch_lock (CoreStatics) serialises every step that
// reads the notice and then acts on it: ack_fault_notice and
// note_user_selected_other take it themselves, write_select_marker for its
// marker and notice steps; load, write and delete do not (callers that act
// on what they read hold it). Between processes, the last writer wins.
//
// Synchronous. write_select_marker may wait up to 1.5 s for the engine's
// proxies document: call it outside the core's runtime tasks.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/health/node_fault_notice.h"
#include "foundation/core_error.h"

namespace quelt {

class QueltCore;

inline constexpr std::string_view kNodeFaultNoticeLogicalName = "node_fault_notice";
inline constexpr std::string_view kSelectMarkerLogicalName = "node_select_marker";
// A larger file is unreadable.
inline constexpr std::size_t kNodeFaultFileMaxBytes = 64 * 1024;

struct SelectMarker {
  // The group the choice was made in; none for a plain node selection.
  std::optional<std::string> group{};
  // Trimmed.
  std::string node{};
  // Unix milliseconds of the selection.
  std::uint64_t at_ms = 0;

  bool operator==(const SelectMarker&) const = default;
};

// The documents' JSON texts, compact, keys in field order, none as null.
[[nodiscard]] std::string node_fault_notice_json(const NodeFaultNotice& notice);
[[nodiscard]] std::string select_marker_json(const SelectMarker& marker);
// Strict readers; the error is the reader's text with its position.
[[nodiscard]] std::expected<NodeFaultNotice, std::string> parse_node_fault_notice(
    std::string_view text);
[[nodiscard]] std::expected<SelectMarker, std::string> parse_select_marker(std::string_view text);

// The current notice, from the file (then mirrored in the cell) or, without
// a data root, from the cell. An unreadable or invalid file is logged and
// reads as none; a missing one reads as none silently.
[[nodiscard]] std::optional<NodeFaultNotice> load_fault_notice(QueltCore& core);

// Puts the notice in the cell (kept whatever follows), then in the file.
// Error: internal_unexpected (encryption or store write).
[[nodiscard]] std::expected<void, CoreError> write_fault_notice(QueltCore& core,
                                                                const NodeFaultNotice& notice);

// Empties the cell and removes the file; `reason` goes to the log only.
void delete_fault_notice(QueltCore& core, std::string_view reason);

// Marks the current notice acknowledged when it is the one of `node` and
// `since_ms`; any other notice is left as it is (logged). Takes
// node_switch_lock. Errors: those of write_fault_notice.
[[nodiscard]] std::expected<void, CoreError> ack_fault_notice(QueltCore& core,
                                                              std::string_view node,
                                                              std::uint64_t since_ms);

// Records a selection of `node` (in `group`, none for a plain node
// selection) and advances the core's stop epoch, under node_switch_lock;
// a marker that cannot be stored is logged only. Returns the node of the
// current notice when this selection voids it: the notice names another
// node and the selection is a plain one or made in the main group (an alias
// of it, or the main group as the burst cache or else the engine's proxies
// document on `api_port` names it: given and non-zero, else the session's,
// else 9091). Never fails.
[[nodiscard]] std::optional<std::string> write_select_marker(QueltCore& core,
                                                             std::optional<std::string_view> group,
                                                             std::string_view node,
                                                             std::optional<std::uint16_t> api_port);

// After a selection succeeded: deletes the notice, with the reason
// "user_selected_other", when it still names `voided_node`. Takes
// node_switch_lock.
void note_user_selected_other(QueltCore& core, const std::optional<std::string>& voided_node);

// The node of a selection made at or after `since_ms` in the main group
// (named `main_group`, or an alias of it, or no group at all), from the
// marker in the data root of `data_dir`; none otherwise and for any reading
// failure, without a log line.
[[nodiscard]] std::optional<std::string> read_select_marker(std::string_view data_dir,
                                                            std::uint64_t since_ms,
                                                            std::string_view main_group);

// Now on the core's wall clock, as Unix milliseconds (0 before 1970).
[[nodiscard]] std::uint64_t fault_clock_ms(const QueltCore& core);

}  // namespace quelt
