/*
 * Writes the ERROR line that lock_recover logs on each acquisition of a poisoned cell.
 */
#include "foundation/named_lock.h"

#include <string>

#include "platform/log.h"

namespace quelt::detail {

void log_poisoned_lock(std::string_view name) {
  log::error("proxy_config::mutex_ext",
             "[lock] Mutex poison 自动恢复:之前持锁线程 panic 过,数据可能 stale 但流程继续",
             {{"field", name}});
}

}  // namespace quelt::detail
