/*
 * Refreshes a WARP account before an engine start. It registers a new device, saves it under the
 * first or second account, and returns its WireGuard exit node.
 */
#include "core/lifecycle/warp_refresh.h"

#include <fmt/format.h>

#include "core/quelt_core.h"
#include "exits/warp_register.h"
#include "exits/warp_store.h"
#include "platform/log.h"

namespace quelt {

std::optional<exits::CustomExit> refresh_warp_credentials(QueltCore& core, WarpAccount account) {
  constexpr std::string_view kTarget = "proxy_ffi::quelt_core::engine";
  const std::string_view label = account == WarpAccount::First ? "WARP" : "WARP2";
  auto registered = exits::warp_register(core.options().warp_register);
  if (!registered) {
    log::warn(kTarget, fmt::format("[QueltCore] {} 凭证刷新失败: {}，使用旧凭证", label,
                                   registered.error()));
    return std::nullopt;
  }
  // The account picks the save function; a failed save only warns and does not stop the refresh.
  auto saved = account == WarpAccount::First
                   ? exits::save_warp_config(core.data_dir(), *registered)
                   : exits::save_warp2_config(core.data_dir(), *registered);
  if (!saved) {
    log::warn(kTarget, fmt::format("[QueltCore] 保存新 {} 凭证失败: {}", label, saved.error()));
  }
  // The exit is built from the registration result, not from the saved file, so it is returned
  // whether or not the save worked.
  exits::CustomExit exit = registered->to_node();
  log::info(kTarget,
            fmt::format("[QueltCore] ✅ {} 凭证已刷新: {}:{}", label, exit.server, exit.port));
  return exit;
}

}  // namespace quelt
