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
constexpr std::string_view kFileName = "group_data_cache.json";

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

json::OrderedValue optional_json(const auto& value) {
  return value ? json::OrderedValue(*value) : json::OrderedValue(nullptr);
}

}  // namespace

std::filesystem::path group_data_cache_path(const QueltCore& core) {
  return std::filesystem::path(resolve_data_root(core.data_dir())) / kFileName;
}

std::string proxy_groups_to_json(std::span<const ProxyGroupUi> groups) {
  json::OrderedValue array = json::OrderedValue::array();
  for (const ProxyGroupUi& group : groups) {
    json::OrderedValue record = json::OrderedValue::object();
    record["name"] = group.name;
    record["groupType"] = group.group_type;
    record["now"] = group.now;
    record["all"] = group.all;
    record["isMain"] = group.is_main;
    record["isBuiltin"] = group.is_builtin;
    record["isUserSelected"] = group.is_user_selected;
    record["nowLatencyMs"] = optional_json(group.now_latency_ms);
    record["displayOrder"] = group.display_order;
    record["icon"] = group.icon;
    record["labelKey"] = optional_json(group.label_key);
    array.push_back(std::move(record));
  }
  return json::dump(array);
}

std::expected<std::vector<ProxyGroupUi>, json::JsonError> parse_proxy_groups(
    std::string_view text) {
  return json::read_text(text, [](json::Source& source) {
    return json::read_seq(source, [](json::Source& s) { return group_record().read(s); });
  });
}

std::expected<void, CoreError> save_group_data_cache(QueltCore& core,
                                                     std::span<const ProxyGroupUi> groups) {
  auto stored = encrypt_for_storage(proxy_groups_to_json(groups));
  if (!stored) return std::unexpected(CoreError::internal("internal_unexpected", stored.error()));
  return write_group_file_atomic(group_data_cache_path(core), *stored);
}

std::optional<std::vector<ProxyGroupUi>> load_group_data_cache(QueltCore& core) {
  const std::filesystem::path path = group_data_cache_path(core);
  if (!fs::path_status(path, fs::FollowSymlinks::Yes)) return std::nullopt;
  auto raw = read_group_file(path);
  if (!raw) {
    (void)CoreError::internal("internal_unexpected",
                              fmt::format("read {}: {}", path.string(), raw.error()));
    return std::nullopt;
  }
  const std::string plain = decrypt_for_storage(*raw);
  if (unicode::trim(plain).empty() && !unicode::trim(*raw).empty()) {
    (void)fs::remove_file(path);
    log::warn(kTarget,
              fmt::format("[ProxyGroup] group_data_cache 旧 key 残留,已删除 {}", path.string()));
    return std::nullopt;
  }
  auto groups = parse_proxy_groups(plain);
  if (!groups) {
    (void)CoreError::internal("internal_serialize_failed", groups.error().text());
    return std::nullopt;
  }
  return std::move(*groups);
}

}  // namespace quelt
