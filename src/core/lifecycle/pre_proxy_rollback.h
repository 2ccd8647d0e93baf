#pragma once
// The engine start's guard over a pre-proxy folded into the main engine:
// armed once the pre-proxy is integrated, disarmed only when the start
// succeeded. A guard that ends armed hands the pre-proxy back to its own
// standalone engine, so a failed start never leaves it pointing at a main
// engine that does not run.

#include "core/pre_proxy_seam.h"

namespace quelt {

class QueltCore;

class PreProxyRollbackGuard {
 public:
  PreProxyRollbackGuard(PreProxySeam& pre_proxy, QueltCore& core)
      : pre_proxy_(pre_proxy), core_(core) {}
  PreProxyRollbackGuard(const PreProxyRollbackGuard&) = delete;
  PreProxyRollbackGuard& operator=(const PreProxyRollbackGuard&) = delete;
  // Runs rollback_pre_proxy_integration when still armed.
  ~PreProxyRollbackGuard();

  void arm() { armed_ = true; }
  void disarm() { armed_ = false; }
  bool armed() const { return armed_; }

 private:
  PreProxySeam& pre_proxy_;
  QueltCore& core_;
  bool armed_ = false;
};

// What an armed guard does when it ends. Normally: WARN "[QueltCore]
// 主引擎启动失败：回滚前置代理集成标记，恢复独立前置代理" and
// switch_to_standalone. While an exception unwinds the start: only
// abandon_integration (no log line, no engine work).
void rollback_pre_proxy_integration(PreProxySeam& pre_proxy, QueltCore& core);

}  // namespace quelt
