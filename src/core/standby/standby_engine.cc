/*
 * Reuses or starts the standby test engine and stops it again. start_standby_engine first asks
 * reusable_test_engine_port whether a live engine can serve; otherwise it picks a node list, a
 * binary and two free ports, runs an ordinary engine start with TUN and LAN sharing off, and on
 * success bumps the standby_state generation and spawns the idle watchdog. stop_standby_engine and
 * cleanup_standby_engine compare that generation before stopping, so a stop tied to an earlier
 * life does nothing. The session, last_nodes_json and standby_state locks are each held only for a
 * short read or write, never across an engine start or stop.
 */
#include "core/standby/standby_engine.h"

#include <filesystem>
#include <mutex>

#include "core/engine_binary_search.h"
#include "core/lifecycle/engine_data_dir.h"
#include "core/lifecycle/engine_probes.h"
#include "core/lifecycle/engine_start.h"
#include "core/lifecycle/engine_stop.h"
#include "core/lifecycle/our_engine_port.h"
#include "core/quelt_core.h"
#include "core/standby/standby_node_choice.h"
#include "core/standby/standby_ports.h"
#include "engine/api_port_hint.h"
#include "engine/clash_api.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/unicode.h"

namespace quelt {
namespace {

constexpr std::string_view kTarget = "proxy_ffi::quelt_core::engine";

// For mihomo the one engine search, the session's binary first; for the
// other kinds the session's binary when set, else the engines directory's
// binary of that kind. Empty when the search finds nothing.
std::string standby_binary(QueltCore& core) {
  // The guard from lock_recover dies at the end of this statement, so the session lock is released
  // before the possibly slow binary search runs.
  std::optional<std::string> session_binary = lock_recover(core.session, "session")->binary_path;
  const engine::EngineType type = core.read_engine()->engine_type();
  if (type == engine::EngineType::Mihomo) {
    const auto found =
        find_engine_binary(session_binary, core.data_dir(), core.options().engine_search);
    return found ? found->string() : std::string();
  }
  // A blank session path counts as unset; a non-blank one is returned untrimmed.
  if (session_binary && !unicode::trim(*session_binary).empty()) return std::move(*session_binary);
  // This path is not checked here; start_standby_engine refuses it unless it is a regular file.
  return (std::filesystem::path(engines_dir(core.data_dir())) / engine_dir_name(type)).string();
}

// Bumping the generation makes any stop request that captured the previous one a no-op, and
// setting last_use now starts the watchdog's idle count at the start rather than leaving it unset,
// which the watchdog would treat as idle.
void mark_standby_started(CoreStatics& statics) {
  auto standby = statics.standby_state.lock_plain();
  standby->active = true;
  standby->last_use = std::chrono::steady_clock::now();
  ++standby->generation;
}

}  // namespace

void record_standby_use(CoreStatics& statics) {
  auto standby = statics.standby_state.lock_plain();
  // Uses while no standby engine is active are dropped; the next start sets last_use afresh
  // anyway.
  if (standby->active) standby->last_use = std::chrono::steady_clock::now();
}

std::optional<std::uint16_t> reusable_test_engine_port(QueltCore& core,
                                                       const std::optional<std::string>& nodes_json) {
  const std::uint16_t port = our_engine_api_port(core).value_or(0);
  // Port 0 means no known control API, so there is nothing to reuse.
  if (port == 0) return std::nullopt;
  if (core_engine_running(core)) return port;
  // With no names to look up, nothing can show the engine is someone else's, so its port is taken.
  if (!nodes_json || unicode::trim(*nodes_json).empty()) return port;
  const std::vector<std::string> names = wanted_test_names(*nodes_json);
  if (names.empty()) return port;
  // The lookup runs synchronously on the core's runtime with an 800 ms budget.
  auto verdict = core.runtime().block_on([port, &names](std::stop_token stop) {
    return engine::clash_list_proxies(port, names, kReuseCheckProxiesMs, stop);
  });
  // Only an engine that answered without any of the names is someone
  // else's; an unreadable answer leaves it usable.
  if (verdict && *verdict == std::optional<bool>(false)) {
    // Example: names ["A","B","C"] and an engine that answers it knows none of them gives none
    // here, and start_standby_engine goes on to start its own engine.
    log::warn(kTarget, "[standby] 该控制面里没有本次要测的节点，不当成我们的引擎",
              {{"port", static_cast<unsigned>(port)}});
    return std::nullopt;
  }
  return port;
}

std::expected<std::uint16_t, CoreError> start_standby_engine(
    QueltCore& core, const std::optional<std::string>& nodes_json) {
  // A reused engine is returned as is: the standby record is not marked and no watchdog is spawned
  // for it.
  if (auto reusable = reusable_test_engine_port(core, nodes_json)) return *reusable;

  const std::optional<std::string> session_nodes = lock_recover(core.session, "session")->nodes_json;
  // Both lists are copied out under their own locks, one at a time, before the choice is made.
  const std::optional<std::string> last_fetched = *lock_recover(core.last_nodes_json, "last_nodes_json");
  std::optional<std::string> nodes = choose_standby_nodes(nodes_json, session_nodes, last_fetched);
  if (!nodes) {
    log::info(kTarget, "[standby] 无节点可用，待机引擎不启动");
    return std::unexpected(CoreError::from_code("engine_nodes_empty"));
  }

  std::string binary = standby_binary(core);
  // An empty path comes from a mihomo search that found nothing.
  if (binary.empty() || !fs::is_regular_file(binary)) {
    log::error(kTarget, "[standby] 引擎二进制不存在，待机引擎起不来", {{"path", binary}});
    return std::unexpected(CoreError::from_code("engine_binary_missing"));
  }

  // None when either port search runs out; reported as an internal engine_start_failed.
  const std::optional<StandbyPorts> ports = choose_standby_ports(core.options().standby.find_free_port);
  if (!ports) {
    return std::unexpected(CoreError::internal("engine_start_failed", "待机引擎无空闲端口可用"));
  }
  log::info(kTarget, "[standby] 拉起待机引擎（tun=false，不设系统代理）",
            {{"mixed_port", static_cast<unsigned>(ports->mixed)},
             {"api_port", static_cast<unsigned>(ports->api)}});

  // The node list and binary are moved into the request; neither is read again below.
  const EngineStartRequest request{.nodes_json = std::move(*nodes),
                                   .binary_path = std::move(binary),
                                   .mixed_port = ports->mixed,
                                   .api_port = ports->api,
                                   .tun = false,
                                   .no_lan = true};
  if (auto started = engine_start(core, request); !started) return std::unexpected(started.error());

  // The start may have moved the port off a busy one.
  const std::uint16_t api_port = lock_recover(core.session, "session")->api_port;
  // Zero means the engine came up without a control API, which no test can use; it is stopped, and
  // engine_not_running is returned whether or not that stop succeeds.
  if (api_port != 0) {
    mark_standby_started(core.statics());
    spawn_standby_idle_watchdog(core);
    return api_port;
  }
  log::error(kTarget, "[standby] 待机引擎起来了但没有 Clash API 端口，收掉它");
  if (auto stopped = engine_stop(core); !stopped) {
    log::error(kTarget, "[standby] 收掉无控制面的待机引擎失败",
               {{"error", to_string(stopped.error())}});
  }
  return std::unexpected(CoreError::from_code("engine_not_running"));
}

std::expected<void, CoreError> stop_standby_engine(QueltCore& core, std::uint64_t generation) {
  {
    auto standby = core.statics().standby_state.lock_plain();
    // Inactive or a different generation means the engine this request meant is already gone or
    // replaced.
    if (!standby->active || standby->generation != generation) {
      log::info(kTarget, "[standby] 待机引擎代际已变，跳过这次停止");
      return {};
    }
  }
  // engine_stop voids the record itself on success.
  if (auto stopped = engine_stop(core); !stopped) {
    log::warn(kTarget, "[standby] 停待机引擎失败，保留待机标记",
              {{"error", to_string(stopped.error())}});
    // The record stays active, so the watchdog keeps watching and its next idle pass tries the
    // stop again.
    return stopped;
  }
  // Clearing the session port and the hint leaves no port of the stopped engine behind for a later
  // reuse check.
  lock_recover(core.session, "session")->api_port = 0;
  engine::set_api_port_hint(0);
  log::info(kTarget, "[standby] 待机引擎已停，会话端口与端口 hint 一并作废");
  return {};
}

void cleanup_standby_engine(QueltCore& core) {
  std::uint64_t generation = 0;
  {
    auto standby = core.statics().standby_state.lock_plain();
    if (!standby->active) return;
    // The generation is read and the standby lock dropped before engine_lifecycle_lock is taken,
    // keeping the order lifecycle lock then standby lock that the watchdog uses; a start or stop
    // in the gap changes the generation and turns this stop into a no-op.
    generation = standby->generation;
  }
  std::lock_guard lifecycle(core.statics().engine_lifecycle_lock);
  (void)stop_standby_engine(core, generation);
}

std::expected<std::uint16_t, CoreError> ensure_standby_for_cached_nodes(QueltCore& core) {
  // The cached list is copied so its lock is not held while the health seam may start an engine.
  const std::optional<std::string> cached = *lock_recover(core.last_nodes_json, "last_nodes_json");
  return core.health().ensure_test_engine(core, cached);
}

}  // namespace quelt
