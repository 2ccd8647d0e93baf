/*
 * Undoes a pre-proxy integration when an engine start fails. It does a full switch back to the
 * standalone engine, or only resets the mark while an exception is unwinding.
 */
#include "core/lifecycle/pre_proxy_rollback.h"

#include <exception>

#include "platform/log.h"

namespace quelt {

void rollback_pre_proxy_integration(PreProxySeam& pre_proxy, QueltCore& core) {
  if (std::uncaught_exceptions() > 0) {
    pre_proxy.abandon_integration();
    return;
  }
  log::warn("proxy_ffi::quelt_core::engine",
            "[QueltCore] 主引擎启动失败：回滚前置代理集成标记，恢复独立前置代理");
  pre_proxy.switch_to_standalone(core);
}

PreProxyRollbackGuard::~PreProxyRollbackGuard() {
  // Nothing happens unless arm() was called and no later disarm() cleared it.
  if (armed_) rollback_pre_proxy_integration(pre_proxy_, core_);
}

}  // namespace quelt
