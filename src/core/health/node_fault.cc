/*
 * Stores, reads and reconciles the node fault notice and the select marker. Both documents follow
 * the same path: a json::Record describes each one for strict reading, and hand-written builders
 * emit the compact text. Storage encrypts and then writes atomically; reading checks the size and
 * UTF-8 before decrypting, under an opaque file name in the data root. The notice functions keep
 * the core's node_fault_notice cell in step with the file. write and delete change the cell before
 * touching the file, and load refreshes it whenever a data root exists. write_select_marker
 * records a selection, then reloads the notice to tell whether the selection voids it, and
 * note_user_selected_other deletes the voided notice afterwards.
 */
#include "core/health/node_fault.h"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <utility>

#include "core/data_root.h"
#include "core/engine_entries.h"
#include "core/groups/atomic_file_write.h"
#include "core/groups/group_control_requests.h"
#include "core/groups/proxy_group_names.h"
#include "core/groups/remote_rule_fetch.h"
#include "core/quelt_core.h"
#include "foundation/file_names.h"
#include "foundation/storage_crypto.h"
#include "platform/fs.h"
#include "platform/json.h"
#include "platform/json_reader.h"
#include "platform/log.h"
#include "platform/unicode.h"
#include "rules/group_labels.h"

namespace quelt {
namespace {

constexpr std::string_view kTarget = "proxy_ffi::quelt_core::node_fault";
// The main-group lookup of a selection made in a named group.
constexpr std::chrono::milliseconds kMainGroupLookupBudget{1500};

// Each record is built once, on first use, as a function-local static and reused by every later
// read; its key names must match those written by node_fault_notice_json.
const json::Record<NodeFaultAlt>& fault_alt_record() {
  static const json::Record<NodeFaultAlt> record =
      json::Record<NodeFaultAlt>("struct NodeFaultAlt")
          .field("name", &NodeFaultAlt::name)
          .field("delay_ms", &NodeFaultAlt::delay_ms)
          .field("display", &NodeFaultAlt::display)
          .field("rate_text", &NodeFaultAlt::rate_text);
  return record;
}

const json::Record<NodeFaultNotice>& fault_notice_record() {
  static const json::Record<NodeFaultNotice> record =
      json::Record<NodeFaultNotice>("struct NodeFaultNotice")
          .field("node", &NodeFaultNotice::node)
          .field("display", &NodeFaultNotice::display)
          .field("rate_text", &NodeFaultNotice::rate_text)
          .field("since_ms", &NodeFaultNotice::since_ms)
          .field("alternatives", &NodeFaultNotice::alternatives,
                 [](json::Source& source) {
                   return json::read_seq(source, [](json::Source& element) {
                     return fault_alt_record().read(element);
                   });
                 })
          .field("acked", &NodeFaultNotice::acked);
  return record;
}

const json::Record<SelectMarker>& select_marker_record() {
  static const json::Record<SelectMarker> record = json::Record<SelectMarker>("struct SelectMarker")
                                                       .field("group", &SelectMarker::group)
                                                       .field("node", &SelectMarker::node)
                                                       .field("at_ms", &SelectMarker::at_ms);
  return record;
}

// Writes either the JSON string or the literal null; this is how none is encoded for rate_text and
// for the marker's group.
void append_optional_text(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    json::append_string(out, *text);
  } else {
    out += "null";
  }
}

// The name on disk comes from opaque_file_path, not from logical_name as it stands.
std::filesystem::path fault_file_path(std::string_view data_root, std::string_view logical_name) {
  return opaque_file_path(data_root, logical_name);
}

// The decrypted text of one of the two files; the read error's text on
// failure, with `missing` set for a file that is not there.
struct StoredText {
  std::optional<std::string> text;
  std::string error;
  bool missing = false;
};

StoredText read_stored_text(const std::filesystem::path& path) {
  // Reads at most kNodeFaultFileMaxBytes and does not follow symlinks. Every read error becomes
  // the error text, and only NotFound sets `missing`, so callers can stay silent about a file that
  // was never written.
  auto stored = fs::read_file(path, kNodeFaultFileMaxBytes, fs::FollowSymlinks::No);
  if (!stored) {
    return StoredText{.text = std::nullopt,
                      .error = stored.error().message(),
                      .missing = stored.error().kind == fs::Error::Kind::NotFound};
  }
  // UTF-8 is checked before decryption; invalid bytes give an error with `missing` false, so
  // load_fault_notice logs them.
  if (!unicode::is_valid_utf8(*stored)) {
    return StoredText{.text = std::nullopt, .error = "stream did not contain valid UTF-8"};
  }
  return StoredText{.text = decrypt_for_storage(*stored), .error = {}};
}

// Encrypts and stores one document; `what` names it in the encryption
// failure's detail.
std::expected<void, CoreError> store_document(const std::filesystem::path& path,
                                              std::string_view json_text, std::string_view what) {
  // An encryption failure becomes internal_unexpected with `what` as a prefix; otherwise the
  // ciphertext goes to write_file_atomic, whose error is returned unchanged.
  const EncryptResult encrypted = encrypt_for_storage(json_text);
  if (!encrypted) {
    return std::unexpected(
        CoreError::internal("internal_unexpected", fmt::format("{}: {}", what, encrypted.error())));
  }
  return write_file_atomic(path, *encrypted);
}

// The main group's name: the burst cache's when it names one, else the
// engine's proxies document's.
std::optional<std::string> main_group_name(QueltCore& core, std::optional<std::uint16_t> api_port) {
  {
    // The cache lock lives only inside this block, so it is released before the possibly slow
    // fetch below.
    auto cache = lock_recover(core.proxy_groups_burst_cache, "proxy_groups_burst_cache");
    if (cache->has_value() && (*cache)->snapshot.main_group) return (*cache)->snapshot.main_group;
  }
  // The port is the given one when it is non-zero, else our_engine_api_port's, else 0, which skips
  // the lookup. For example, a given 0 with a known engine port uses the engine's port.
  const std::uint16_t port =
      api_port.value_or(0) != 0 ? *api_port : our_engine_api_port(core).value_or(0);
  if (port == 0) return std::nullopt;
  // A fetch that fails within the 1.5 s budget gives none, and write_select_marker then treats the
  // named group as not the main group.
  const std::optional<json::Value> document =
      fetch_clash_proxies_blocking(core, port, kMainGroupLookupBudget);
  if (!document) return std::nullopt;
  return find_main_group(*document);
}

}  // namespace

// Keys are emitted in the record's order, and commas go only between alternatives. With no
// alternatives the text holds "alternatives":[].
std::string node_fault_notice_json(const NodeFaultNotice& notice) {
  std::string out = R"({"node":)";
  json::append_string(out, notice.node);
  out += R"(,"display":)";
  json::append_string(out, notice.display);
  out += R"(,"rate_text":)";
  append_optional_text(out, notice.rate_text);
  out += R"(,"since_ms":)";
  json::append_u64(out, notice.since_ms);
  out += R"(,"alternatives":[)";
  for (std::size_t i = 0; i < notice.alternatives.size(); ++i) {
    const NodeFaultAlt& alt = notice.alternatives[i];
    if (i > 0) out += ',';
    out += R"({"name":)";
    json::append_string(out, alt.name);
    out += R"(,"delay_ms":)";
    json::append_u64(out, alt.delay_ms);
    out += R"(,"display":)";
    json::append_string(out, alt.display);
    out += R"(,"rate_text":)";
    append_optional_text(out, alt.rate_text);
    out += '}';
  }
  out += R"(],"acked":)";
  out += notice.acked ? "true" : "false";
  out += '}';
  return out;
}

// A plain node selection has no group and is written as "group":null.
std::string select_marker_json(const SelectMarker& marker) {
  std::string out = R"({"group":)";
  append_optional_text(out, marker.group);
  out += R"(,"node":)";
  json::append_string(out, marker.node);
  out += R"(,"at_ms":)";
  json::append_u64(out, marker.at_ms);
  out += '}';
  return out;
}

// read_text runs the record reader over the whole text, and its error is flattened to the reader's
// text.
std::expected<NodeFaultNotice, std::string> parse_node_fault_notice(std::string_view text) {
  auto parsed = json::read_text(
      text, [](json::Source& source) { return fault_notice_record().read(source); });
  if (!parsed) return std::unexpected(parsed.error().text());
  return std::move(*parsed);
}

std::expected<SelectMarker, std::string> parse_select_marker(std::string_view text) {
  auto parsed = json::read_text(
      text, [](json::Source& source) { return select_marker_record().read(source); });
  if (!parsed) return std::unexpected(parsed.error().text());
  return std::move(*parsed);
}

// The marker's at_ms is taken from this clock, the core's engine wall clock.
std::uint64_t fault_clock_ms(const QueltCore& core) {
  return unix_ms(core.options().engine_clocks.wall_now());
}

std::optional<NodeFaultNotice> load_fault_notice(QueltCore& core) {
  const std::string data_root = resolve_data_root(core.data_dir());
  // Without a data root the cell's value is returned as is; the dereference copies it out while
  // the lock is held.
  if (data_root.empty()) return *lock_recover(core.node_fault_notice, "node_fault_notice");

  std::optional<NodeFaultNotice> notice;
  const StoredText stored =
      read_stored_text(fault_file_path(data_root, kNodeFaultNoticeLogicalName));
  if (stored.text) {
    auto parsed = parse_node_fault_notice(*stored.text);
    if (parsed) {
      notice = std::move(*parsed);
    } else {
      log::warn(kTarget, "[NodeFault] 通告解析失败，按无通告处理", {{"error", parsed.error()}});
    }
  } else if (!stored.missing) {
    log::warn(kTarget, "[NodeFault] 读通告失败", {{"error", stored.error}});
  }
  *lock_recover(core.node_fault_notice, "node_fault_notice") = notice;
  return notice;
}

std::expected<void, CoreError> write_fault_notice(QueltCore& core, const NodeFaultNotice& notice) {
  *lock_recover(core.node_fault_notice, "node_fault_notice") = notice;
  const std::string data_root = resolve_data_root(core.data_dir());
  if (data_root.empty()) return {};
  return store_document(fault_file_path(data_root, kNodeFaultNoticeLogicalName),
                        node_fault_notice_json(notice), "通告加密");
}

void delete_fault_notice(QueltCore& core, std::string_view reason) {
  // exchange empties the cell and reports whether it held a notice; only then is the "cleared"
  // line logged at the end.
  const bool held =
      std::exchange(*lock_recover(core.node_fault_notice, "node_fault_notice"), std::nullopt)
          .has_value();
  const std::string data_root = resolve_data_root(core.data_dir());
  if (!data_root.empty()) {
    // When removal fails the function returns after the warning, and the info line is skipped,
    // although the cell is already empty.
    if (auto removed = fs::remove_file(fault_file_path(data_root, kNodeFaultNoticeLogicalName));
        !removed) {
      log::warn(kTarget, "[NodeFault] 删除通告文件失败",
                {{"error", removed.error().message()}, {"reason", reason}});
      return;
    }
  }
  if (held) log::info(kTarget, "[NodeFault] 已清除节点故障通告", {{"reason", reason}});
}

std::expected<void, CoreError> ack_fault_notice(QueltCore& core, std::string_view node,
                                                std::uint64_t since_ms) {
  // The lock spans load, compare and write, so a selection in this process cannot replace or
  // delete the notice between reading it and marking it.
  std::lock_guard switching(core.statics().node_switch_lock);
  std::optional<NodeFaultNotice> notice = load_fault_notice(core);
  if (!notice) return {};
  // Both node and since_ms must match. An ack for ("A", 1000) against a current notice of ("A",
  // 2000), a later fault on the same node, is logged and ignored.
  if (notice->node == node && notice->since_ms == since_ms) {
    // A notice that is already acknowledged is not rewritten.
    if (notice->acked) return {};
    notice->acked = true;
    return write_fault_notice(core, *notice);
  }
  log::info(kTarget, "[NodeFault] ack 的不是当前通告，忽略",
            {{"acked_node", node},
             {"since_ms", since_ms},
             {"current_node", notice->node},
             {"current_since", notice->since_ms}});
  return {};
}

std::optional<std::string> write_select_marker(QueltCore& core,
                                               std::optional<std::string_view> group,
                                               std::string_view node,
                                               std::optional<std::uint16_t> api_port) {
  // The node is trimmed once; the marker stores the trimmed form and the comparison below uses it.
  // For example, " HK 01 " becomes "HK 01".
  const std::string trimmed(unicode::trim(node));
  std::optional<NodeFaultNotice> notice;
  {
    std::lock_guard switching(core.statics().node_switch_lock);
    // The epoch advances even when there is no data root or the marker cannot be stored.
    core.stop_epoch.fetch_add(1);
    const std::string data_root = resolve_data_root(core.data_dir());
    if (!data_root.empty()) {
      const SelectMarker marker{.group = group ? std::optional<std::string>(*group) : std::nullopt,
                                .node = trimmed,
                                .at_ms = fault_clock_ms(core)};
      // A store failure is only logged; the selection goes on.
      if (auto stored = store_document(fault_file_path(data_root, kSelectMarkerLogicalName),
                                       select_marker_json(marker), "选点记录加密");
          !stored) {
        log::warn(kTarget, "[NodeFault] 选点记录落盘失败，别的进程判不出这次换节点",
                  {{"error", to_string(stored.error())}});
      }
    }
    // The notice is reloaded inside the lock, after the marker, so it reflects the latest file,
    // including one written by another process.
    notice = load_fault_notice(core);
  }
  // With no notice, or a notice about the node now being selected, nothing is voided.
  if (!notice || notice->node == trimmed) return std::nullopt;
  // A plain selection, or one made in an alias of the main group, voids the notice without any
  // lookup.
  if (!group || rules::is_main_group_alias(*group)) return std::move(notice->node);
  // Outside the lock: the lookup may wait for the engine.
  const std::optional<std::string> main_group = main_group_name(core, api_port);
  // Otherwise the decision rests on the lookup; when it finds no main group, none is returned and
  // the notice stays.
  if (main_group && *main_group == *group) return std::move(notice->node);
  return std::nullopt;
}

void note_user_selected_other(QueltCore& core, const std::optional<std::string>& voided_node) {
  // Nothing was voided, so the lock is not taken.
  if (!voided_node) return;
  std::lock_guard switching(core.statics().node_switch_lock);
  const std::optional<NodeFaultNotice> notice = load_fault_notice(core);
  // The notice is checked again after reloading under the lock; if it now names another node it is
  // kept.
  if (notice && notice->node == *voided_node) delete_fault_notice(core, "user_selected_other");
}

std::optional<std::string> read_select_marker(std::string_view data_dir, std::uint64_t since_ms,
                                              std::string_view main_group) {
  // Takes a data directory instead of a core, and every failure returns none silently.
  const std::string data_root = resolve_data_root(data_dir);
  if (data_root.empty()) return std::nullopt;
  const StoredText stored = read_stored_text(fault_file_path(data_root, kSelectMarkerLogicalName));
  if (!stored.text) return std::nullopt;
  auto marker = parse_select_marker(*stored.text);
  // A marker stamped exactly at since_ms counts. With since_ms 5000, a marker at 5000 is accepted
  // and one at 4999 is not; a marker that fails to parse also gives none.
  if (!marker || marker->at_ms < since_ms) return std::nullopt;
  // A marker with no group (a plain selection), with the given main group, or with an alias of it
  // yields its node.
  if (!marker->group || *marker->group == main_group ||
      rules::is_main_group_alias(*marker->group)) {
    return std::move(marker->node);
  }
  return std::nullopt;
}

}  // namespace quelt
