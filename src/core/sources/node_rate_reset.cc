/*
 * Empties the core's node rate table in a fixed order: the rate map is swapped for a loaded empty
 * map, the generation counter is bumped, the last-refresh stamp is dropped, and only then is the
 * stored file removed. The cells are locked one after another, never together. A missing file is
 * logged at DEBUG and any other removal failure at WARN.
 */
#include "core/sources/node_rate_reset.h"

#include <map>

#include "core/data_root.h"
#include "core/quelt_core.h"
#include "foundation/file_names.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/unicode.h"

namespace quelt {

namespace {

constexpr std::string_view kTarget = "proxy_ffi::quelt_core::rates";

}  // namespace

std::optional<std::string> sub_rates_path(std::string_view data_dir) {
  const std::string root = resolve_data_root(data_dir);
  if (unicode::trim(root).empty()) return std::nullopt;
  return opaque_file_path(root, "sub_rates");
}

void clear_node_rates(QueltCore& core) {
  bool was_loaded_empty = false;
  {
    auto rates = lock_recover(core.panel_server_rates, "panel_server_rates");
    // Read before the map is replaced. A cell that was never loaded (nullopt) does not count as
    // empty, so its file is still removed and cannot be read back later.
    was_loaded_empty = rates->has_value() && (*rates)->empty();
    *rates = std::map<std::string, double>{};
  }
  // The bump happens after the map is reset, so a refresh that started earlier sees a different
  // generation when it returns and drops its answer.
  ++*lock_recover(core.panel_rates_generation, "panel_rates_generation");
  *lock_recover(core.panel_rates_last_refresh, "panel_rates_last_refresh") = std::nullopt;
  if (was_loaded_empty) return;
  const std::optional<std::string> path = sub_rates_path(core.data_dir());
  if (!path) return;
  auto removed = fs::remove_existing_file(*path);
  if (removed) return;
  // NotFound is the ordinary case of a table that was never stored, so it gets DEBUG rather than
  // WARN.
  if (removed.error().kind == fs::Error::Kind::NotFound) {
    log::debug(kTarget, "[倍率] 无落盘倍率表可删（内存表已清空）");
  } else {
    log::warn(kTarget, "[倍率] 落盘倍率表删除失败，下次启动可能读回旧表",
              {{"err", removed.error().message()}});
  }
}

}  // namespace quelt
