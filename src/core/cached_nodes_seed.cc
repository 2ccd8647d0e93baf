/*
 * Each call locks one cell of the core through lock_recover. A non-blank value already there is
 * kept, and otherwise the input is stored exactly as given, untrimmed.
 */
#include "core/cached_nodes_seed.h"

#include <string>

#include "core/quelt_core.h"
#include "foundation/named_lock.h"
#include "platform/log.h"
#include "platform/unicode.h"

namespace quelt {
namespace {

constexpr std::string_view kTarget = "proxy_ffi::quelt_core::engine";

}  // namespace

bool seed_last_nodes_json(QueltCore& core, std::string_view nodes_json) {
  if (unicode::trim(nodes_json).empty()) return false;
  auto last = lock_recover(core.last_nodes_json, "last_nodes_json");
  // The check and the store both happen while the lock is held.
  if (*last && !unicode::trim(**last).empty()) return false;
  *last = std::string(nodes_json);
  log::debug(kTarget, "[standby] 本进程未拉取节点，采用前端缓存的节点列表",
             {{"bytes", nodes_json.size()}});
  return true;
}

bool seed_engine_binary(QueltCore& core, std::string_view binary_path) {
  if (unicode::trim(binary_path).empty()) return false;
  auto session = lock_recover(core.session, "session");
  if (session->binary_path && !unicode::trim(*session->binary_path).empty()) return false;
  session->binary_path = std::string(binary_path);
  return true;
}

}  // namespace quelt
