/*
 * Ends a core's account scope. It stops the heartbeat, resets the account cells one lock at a
 * time, deletes the group cache files under the resolved data root and clears the user and
 * subscription parts of the telemetry context. It returns the number of files deleted.
 */
#include "core/session/logout.h"

#include <fmt/format.h>

#include "core/data_root.h"
#include "core/guard/app_manage.h"
#include "core/quelt_core.h"
#include "core/session/panel_identity.h"
#include "core/sources/known_panel_link.h"
#include "log/telemetry.h"
#include "platform/log.h"

namespace quelt {

namespace {

constexpr std::string_view kTarget = "proxy_ffi::quelt_core::panel";

}  // namespace

std::uint32_t panel_logout(QueltCore& core) {
  // A failed heartbeat stop is only logged, so the rest of the account state is still cleared.
  if (auto stopped = stop_app_manage(core); !stopped) {
    log::warn(kTarget,
              fmt::format("[Logout] 停止心跳失败（不阻断登出）: {}", to_string(stopped.error())));
  }
  *lock_recover(core.cached_user_info, "cached_user_info") = "{}";
  *lock_recover(core.panel_user_info_burst_cache, "panel_user_info_burst_cache") = std::nullopt;
  {
    auto session = lock_recover(core.session, "session");
    session->nodes_json = std::nullopt;
    session->selected_node = std::nullopt;
  }
  *lock_recover(core.panel_rates_last_refresh, "panel_rates_last_refresh") = std::nullopt;
  clear_known_panel_link(core);
  // ClearRates::No keeps sub_rates and the in-memory rate table, so the count only covers the two
  // group files and is 0, 1 or 2.
  const std::uint32_t deleted =
      clear_panel_scoped_caches(resolve_data_root(core.data_dir()), ClearRates::No);
  clear_user_context(core.telemetry());
  clear_subscription_context(core.telemetry());
  log::info(kTarget, fmt::format("[Logout] 账号作用域状态已清空（删除缓存文件 {} 份）", deleted));
  return deleted;
}

}  // namespace quelt
