/*
 * Chooses the forced or the normal pre-proxy URL from the core's pre-proxy manager, logs the
 * choice at DEBUG level with the URL shown as Some or None, and returns it unchanged.
 */
#include "core/fetch/pre_proxy_url.h"

#include <fmt/format.h>

#include "core/quelt_core.h"
#include "platform/log.h"

namespace quelt {

std::optional<std::string> get_pre_proxy_url(QueltCore& core) {
  resilience::PreProxyManager& manager = core.pre_proxy_manager();
  std::optional<std::string> url =
      manager.is_forced() ? manager.get_proxy_url_forced() : manager.get_proxy_url();
  log::debug("proxy_ffi::quelt_core::resilience",
             fmt::format("[QueltCore] get_pre_proxy_url: forced={}, url={}", manager.is_forced(),
                         url ? fmt::format("Some(\"{}\")", *url) : std::string("None")));
  return url;
}

}  // namespace quelt
