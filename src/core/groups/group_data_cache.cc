/*
 * Keeps the last proxy-group list on disk and reads it back. Saving writes the records as compact
 * JSON text by hand (append_record, sized ahead by estimated_json_size), passes it through the
 * storage encryption and replaces the file whole. Loading reads the file as UTF-8, decrypts it and
 * parses it with group_record, whose keys match the ones append_record writes, so a saved list
 * reads back as the same records. The file read and the atomic write come from the group-selection
 * store, so both files share its size limit and write rules.
 */
#include "core/groups/group_data_cache.h"

#include <fmt/format.h>

#include "core/data_root.h"
#include "core/groups/group_selection_store.h"
#include "core/quelt_core.h"
#include "foundation/storage_crypto.h"
#include "platform/fs.h"
#include "platform/json_reader.h"
#include "platform/log.h"
#include "platform/unicode.h"

namespace quelt {
namespace {

constexpr std::string_view kTarget = "proxy_ffi::quelt_core::proxy_groups";
constexpr std::string_view kGroupDataCacheFileName = "group_data_cache.json";

// Built once on first call as a function-local static and reused by every parse. Each key here
// must match the key append_record writes, or a saved cache no longer reads back.
const json::Record<ProxyGroupUi>& group_record() {
  static const json::Record<ProxyGroupUi> record =
      json::Record<ProxyGroupUi>("struct ProxyGroupUi")
          .field("name", &ProxyGroupUi::name)
          .field("groupType", &ProxyGroupUi::group_type)
          .field("now", &ProxyGroupUi::now)
          .field("all", &ProxyGroupUi::all)
          .field("isMain", &ProxyGroupUi::is_main)
          .field("isBuiltin", &ProxyGroupUi::is_builtin)
          .field("isUserSelected", &ProxyGroupUi::is_user_selected)
          .field("nowLatencyMs", &ProxyGroupUi::now_latency_ms)
          .field("displayOrder", &ProxyGroupUi::display_order)
          .field("icon", &ProxyGroupUi::icon)
          .field("labelKey", &ProxyGroupUi::label_key);
  return record;
}

// The cache of a large subscription runs to megabytes: written straight
// into text rather than through a value tree.
void append_key(std::string& out, std::string_view key) {
  json::append_string(out, key);
  out += ':';
}

void append_bool(std::string& out, bool value) { out += value ? "true" : "false"; }

void append_record(std::string& out, const ProxyGroupUi& group) {
  out += '{';
  append_key(out, "name");
  json::append_string(out, group.name);
  out += ',';
  append_key(out, "groupType");
  json::append_string(out, group.group_type);
  out += ',';
  append_key(out, "now");
  json::append_string(out, group.now);
  out += ',';
  append_key(out, "all");
  out += '[';
  for (std::size_t i = 0; i < group.all.size(); ++i) {
    if (i > 0) out += ',';
    json::append_string(out, group.all[i]);
  }
  out += "],";
  append_key(out, "isMain");
  append_bool(out, group.is_main);
  out += ',';
  append_key(out, "isBuiltin");
  append_bool(out, group.is_builtin);
  out += ',';
  append_key(out, "isUserSelected");
  append_bool(out, group.is_user_selected);
  out += ',';
  append_key(out, "nowLatencyMs");
  // An absent latency is written as null, which the reader takes as absent; labelKey below is
  // handled the same way.
  if (group.now_latency_ms) {
    json::append_i64(out, *group.now_latency_ms);
  } else {
    out += "null";
  }
  out += ',';
  append_key(out, "displayOrder");
  json::append_i64(out, group.display_order);
  out += ',';
  append_key(out, "icon");
  json::append_string(out, group.icon);
  out += ',';
  append_key(out, "labelKey");
  if (group.label_key) {
    json::append_string(out, *group.label_key);
  } else {
    out += "null";
  }
  out += '}';
}

// Room for the records' text: the strings plus quotes, separators and the
// fixed keys, so that a large list is not copied while it grows.
std::size_t estimated_json_size(std::span<const ProxyGroupUi> groups) {
  // A rough fixed allowance per record for its keys, punctuation and numbers. The estimate is only
  // a capacity hint, so escaped text longer than it still grows the string as usual. Example: one
  // group with name "A", type "Selector", now "x", an empty icon, no label and members "x" and "y"
  // gives 2 + 192 + 1 + 8 + 1 + (1+3) + (1+3) = 212 bytes.
  constexpr std::size_t kFixedPerRecord = 192;
  std::size_t size = 2;
  for (const ProxyGroupUi& group : groups) {
    size += kFixedPerRecord + group.name.size() + group.group_type.size() + group.now.size() +
            group.icon.size() + group.label_key.value_or("").size();
    for (const std::string& member : group.all) size += member.size() + 3;
  }
  return size;
}

}  // namespace

std::filesystem::path group_data_cache_path(const QueltCore& core) {
  return std::filesystem::path(resolve_data_root(core.data_dir())) / kGroupDataCacheFileName;
}

std::string proxy_groups_to_json(std::span<const ProxyGroupUi> groups) {
  std::string out;
  out.reserve(estimated_json_size(groups));
  out += '[';
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (i > 0) out += ',';
    append_record(out, groups[i]);
  }
  out += ']';
  return out;
}

std::expected<std::vector<ProxyGroupUi>, json::JsonError> parse_proxy_groups(
    std::string_view text) {
  return json::read_text(text, [](json::Source& source) {
    return json::read_seq(source, [](json::Source& s) { return group_record().read(s); });
  });
}

std::expected<void, CoreError> save_group_data_cache(QueltCore& core,
                                                     std::span<const ProxyGroupUi> groups) {
  // If encryption fails, it is reported as internal_unexpected and nothing is written, so the
  // previous cache stays.
  auto stored = encrypt_for_storage(proxy_groups_to_json(groups));
  if (!stored) return std::unexpected(CoreError::internal("internal_unexpected", stored.error()));
  return write_group_file_atomic(group_data_cache_path(core), *stored);
}

std::optional<std::vector<ProxyGroupUi>> load_group_data_cache(QueltCore& core) {
  const std::filesystem::path path = group_data_cache_path(core);
  // When the path has no status there is simply no cache: nothing is returned and nothing is
  // logged.
  if (!fs::path_status(path, fs::FollowSymlinks::Yes)) return std::nullopt;
  auto raw = read_group_file(path);
  if (!raw) {
    (void)CoreError::internal("internal_unexpected",
                              fmt::format("read {}: {}", path.string(), raw.error()));
    return std::nullopt;
  }
  const std::string plain = decrypt_for_storage(*raw);
  // Only white space out of decryption from a non-blank file is taken as content written under
  // another storage key. Such a file is deleted, and the next save writes a fresh one.
  if (unicode::trim(plain).empty() && !unicode::trim(*raw).empty()) {
    (void)fs::remove_file(path);
    log::warn(kTarget,
              fmt::format("[ProxyGroup] group_data_cache 旧 key 残留,已删除 {}", path.string()));
    return std::nullopt;
  }
  // Unlike the stale-key case, a parse failure leaves the file in place; the next save overwrites
  // it.
  auto groups = parse_proxy_groups(plain);
  if (!groups) {
    (void)CoreError::internal("internal_serialize_failed", groups.error().text());
    return std::nullopt;
  }
  return std::move(*groups);
}

}  // namespace quelt
