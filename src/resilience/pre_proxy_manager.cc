/*
 * Keeps the pre-proxy's state and exposes it. apply_config stores the parsed document and fixes
 * the standalone port. The URL getters combine the configuration, the mode flags and the port cell
 * of the current mode. report_failure and report_success rotate nodes and set or clear the
 * degraded mark. The main engine's start calls prepare_integration first, then mark_integrated
 * once its listener port is known, or abandon_integration on a fault. mark_degraded,
 * report_success, prepare_integration and mark_integrated republish the URL slot through
 * publish_current_url. config_ is always locked before a port cell.
 */
#include "resilience/pre_proxy_manager.h"

#include <fmt/format.h>

#include <set>
#include <thread>
#include <utility>

#include "engine/engine_type.h"
#include "foundation/process_slots.h"
#include "platform/log.h"

namespace quelt::resilience {
namespace {

// The same target as the standalone engine's lines, so both files' pre-proxy logging filters under
// one name.
constexpr std::string_view kTarget = "proxy_ffi::preproxy";

std::string proxy_url(std::uint16_t port) { return fmt::format("http://127.0.0.1:{}", port); }

// The integrated listener is the standalone port + 1, e.g. 2090 gives 2091; 65535 has no next port
// and stays 65535 instead of wrapping to 0.
std::uint16_t next_port_saturating(std::uint16_t port) {
  return port == 65535 ? port : static_cast<std::uint16_t>(port + 1);
}

}  // namespace

std::expected<std::unique_ptr<PreProxyManager>, engine::EngineError> PreProxyManager::create(
    std::shared_ptr<const engine::EngineContext> context, PreProxyOptions options) {
  // The first built-in kind is the default one; the program always builds
  // one in.
  auto engine = engine::EngineManager::create(std::move(context), engine::builtin_engine_types()[0]);
  if (!engine) return std::unexpected(std::move(engine.error()));
  // Only the main engine speaks for the process-wide TUN state.
  (*engine)->set_owns_tun_flag(false);
  // new is used because the constructor is private, which std::make_unique cannot reach.
  return std::unique_ptr<PreProxyManager>(new PreProxyManager(std::move(*engine), options));
}

PreProxyManager::PreProxyManager(std::unique_ptr<engine::EngineManager> engine,
                                 PreProxyOptions options)
    : options_(options), engine_(std::move(engine)) {}

std::expected<void, CoreError> PreProxyManager::apply_config(std::string_view json_text) {
  auto parsed = parse_pre_proxy_config(json_text);
  if (!parsed) return std::unexpected(CoreError::internal("config_parse_failed", parsed.error().text()));
  // Computed before *parsed is moved into config_, after which its fields can no longer be read.
  const bool has_nodes = parsed->enabled && !parsed->nodes.empty();
  {
    auto config = config_.lock_plain();
    if (config_.poisoned()) return std::unexpected(CoreError::from_code("internal_lock_poisoned"));
    *config = std::move(*parsed);
  }
  if (has_nodes) {
    std::uint16_t port = 0;
    {
      auto standalone = standalone_port_.lock_plain();
      if (standalone_port_.poisoned()) {
        return std::unexpected(CoreError::from_code("internal_lock_poisoned"));
      }
      // Only an unset (0) port takes the default, so a port fixed by an earlier configuration
      // survives later ones.
      if (*standalone == 0) *standalone = options_.default_standalone_port;
      port = *standalone;
    }
    // integration_nodes locks config_ again, which is why the block holding it ended first.
    log::info(kTarget,
              fmt::format("[PreProxy] 移动端 config 已填充: nodes={}, integrated_port={}(待引擎起后 mark)",
                          integration_nodes().size(), next_port_saturating(port)));
    return {};
  }
  // Disabled or without nodes, the main engine no longer carries the hop, so integrated mode ends
  // and its port is cleared; started_ and degraded_ keep their values.
  integrated_.store(false);
  auto integrated_port = integrated_port_.lock_plain();
  if (integrated_port_.poisoned()) {
    return std::unexpected(CoreError::from_code("internal_lock_poisoned"));
  }
  *integrated_port = 0;
  return {};
}

bool PreProxyManager::is_enabled() {
  auto config = config_.lock_plain();
  // A poisoned lock reads as disabled, so callers then go direct.
  return !config_.poisoned() && config->enabled;
}

bool PreProxyManager::is_forced() {
  auto config = config_.lock_plain();
  return !config_.poisoned() && config->enabled && config->forced;
}

bool PreProxyManager::has_standalone_binary() {
  auto binary = binary_.lock_plain();
  return !binary_.poisoned() && !binary->empty();
}

std::uint16_t PreProxyManager::standalone_port() {
  auto port = standalone_port_.lock_plain();
  return standalone_port_.poisoned() ? 0 : *port;
}

std::optional<std::uint16_t> PreProxyManager::current_port() { return current_port_locked(); }

// Callers may hold config_ (it is taken before the port cells).
std::optional<std::uint16_t> PreProxyManager::current_port_locked() {
  // In integrated mode this reads integrated_port_ even while it is 0 (between prepare_integration
  // and mark_integrated), giving none rather than the standalone port.
  Cell<std::uint16_t>& cell = integrated_.load() ? integrated_port_ : standalone_port_;
  auto port = cell.lock_plain();
  if (cell.poisoned() || *port == 0) return std::nullopt;
  return *port;
}

std::optional<std::string> PreProxyManager::get_proxy_url() {
  auto config = config_.lock_plain();
  if (config_.poisoned()) return std::nullopt;
  const bool up = started_.load() || integrated_.load();
  // A degraded hop answers none here, so ordinary callers go direct; get_proxy_url_forced skips
  // this check.
  if (!config->enabled || !up || degraded_.load()) return std::nullopt;
  const std::optional<std::uint16_t> port = current_port_locked();
  if (!port) return std::nullopt;
  std::string url = proxy_url(*port);
  log::debug(kTarget, fmt::format("[PreProxy] get_proxy_url: 返回 {} (integrated={})", url,
                                  integrated_.load()));
  return url;
}

std::optional<std::string> PreProxyManager::get_proxy_url_forced() {
  auto config = config_.lock_plain();
  if (config_.poisoned()) return std::nullopt;
  if (!config->enabled) {
    log::debug(kTarget, "[PreProxy] get_proxy_url_forced: 未启用，返回 None");
    return std::nullopt;
  }
  if (!started_.load() && !integrated_.load()) {
    log::debug(kTarget, "[PreProxy] get_proxy_url_forced: 不可用（未启动且未集成），返回 None");
    return std::nullopt;
  }
  const std::optional<std::uint16_t> port = current_port_locked();
  if (!port) return std::nullopt;
  std::string url = proxy_url(*port);
  log::debug(kTarget,
             fmt::format("[PreProxy] get_proxy_url_forced: 返回 {} (integrated={}, degraded={})",
                         url, integrated_.load(), degraded_.load()));
  return url;
}

bool PreProxyManager::needs_restart() {
  // Integrated mode never asks for a standalone restart; checked before config_ is locked.
  if (integrated_.load()) return false;
  auto config = config_.lock_plain();
  if (config_.poisoned()) return false;
  // Degraded excludes a restart: the hop stays given up until report_success or a successful start
  // clears the mark.
  const bool needed =
      config->enabled && !config->nodes.empty() && !started_.load() && !degraded_.load();
  if (needed) {
    log::info(kTarget,
              fmt::format("[PreProxy] needs_restart: 需要重启 (enabled={}, nodes={}, started=false, "
                          "degraded=false, integrated=false, active_node={})",
                          config->enabled, config->nodes.size(), node_index_.load()));
  }
  return needed;
}

void PreProxyManager::report_failure() {
  // fetch_add returns the old count, so + 1 gives this failure's number: the first failure yields
  // 1.
  const std::uint32_t failures = fail_count_.fetch_add(1) + 1;
  const std::uint32_t index = node_index_.load();
  log::warn(kTarget,
            fmt::format("[PreProxy] report_failure: 请求失败 (连续第 {} 次, 当前节点索引={}, "
                        "degraded={}, started={})",
                        failures, index, degraded_.load(), started_.load()));
  // Two failures may be bad luck; the third acts.
  if (failures <= 2) return;
  bool give_up = false;
  {
    auto config = lock_recover(config_, "config");
    const std::size_t count = config->nodes.size();
    if (count >= 2) {
      // Wraps around: with 3 nodes and index 2, next is (2 + 1) % 3 = 0.
      const auto next = static_cast<std::uint32_t>((static_cast<std::size_t>(index) + 1) % count);
      node_index_.store(next);
      // The standalone engine must move to the new node; needs_restart
      // reports it from now on.
      started_.store(false);
      log::warn(kTarget,
                fmt::format("[PreProxy] report_failure: 连续失败 {} 次，切换节点 {} → {}: {}（需重启引擎）",
                            failures, index, next, config->nodes[next].name));
    } else {
      // An empty node list also gives up, only without the log line.
      if (count == 1) {
        log::warn(kTarget,
                  fmt::format("[PreProxy] report_failure: 连续失败 {} 次，仅 1 个节点 ({})，标记降级",
                              failures, config->nodes[0].name));
      }
      give_up = true;
    }
  }
  // Called after config_ is released, because mark_degraded publishes through get_proxy_url, which
  // locks config_ again.
  if (give_up) mark_degraded();
  // The count restarts after every third failure, so the next rotation needs three new failures in
  // a row.
  fail_count_.store(0);
}

void PreProxyManager::mark_degraded() {
  // Repeated calls do nothing, so the warning and the publish happen once per degraded spell.
  if (degraded_.load()) {
    log::debug(kTarget, "[PreProxy] mark_degraded: 已处于降级状态，跳过");
    return;
  }
  log::warn(kTarget,
            fmt::format("[PreProxy] mark_degraded: ⚠️ 前置代理已降级为直连 (当前节点索引={}, "
                        "fail_count={})",
                        node_index_.load(), fail_count_.load()));
  degraded_.store(true);
  publish_current_url();
}

void PreProxyManager::report_success() {
  // exchange returns the count before the reset, so the log line shows how many failures this
  // success ended.
  const std::uint32_t previous = fail_count_.exchange(0);
  if (previous != 0) {
    log::info(kTarget,
              fmt::format("[PreProxy] report_success: 请求成功，重置失败计数 {} → 0", previous));
  }
  if (degraded_.load()) {
    log::info(kTarget, "[PreProxy] report_success: ✅ 前置代理从降级状态恢复正常");
    degraded_.store(false);
    // Leaving the degraded state changes what get_proxy_url answers, so the slot is refreshed.
    publish_current_url();
  }
}

// Publishes whatever get_proxy_url answers, none included; must not be called with config_ held,
// since get_proxy_url locks it.
void PreProxyManager::publish_current_url() { publish_pre_proxy_url(get_proxy_url()); }

std::vector<node::StandardNode> PreProxyManager::integration_nodes() {
  auto config = config_.lock_plain();
  if (config_.poisoned() || !config->enabled) return {};
  std::vector<node::StandardNode> out;
  std::set<std::string> names;
  for (const PreProxyNode& candidate : config->nodes) {
    std::optional<node::StandardNode> converted = to_standard_node(candidate);
    if (!converted) continue;
    // Engine tags must be unique.
    if (!names.insert(converted->name).second) {
      log::warn(kTarget, fmt::format("[PreProxy] 丢弃重名节点 {}（tag 必须唯一）", converted->name));
      continue;
    }
    out.push_back(std::move(*converted));
  }
  return out;
}

void PreProxyManager::prepare_integration() {
  // Integrated with port 0 makes current_port none, so the slot reads none until mark_integrated
  // gives the real port.
  integrated_.store(true);
  *integrated_port_.lock_plain() = 0;
  publish_current_url();

  auto engine = lock_recover(engine_, "engine");
  // Clearing started_ here means mark_integrated later finds no standalone engine to clean up.
  const bool was_started = started_.exchange(false);
  bool engine_up = was_started;
  // An engine not yet marked started may be in the middle of start_engine, so its own state
  // decides: Starting or Running counts as up.
  if (!was_started) {
    const engine::EngineState::Kind kind = (*engine)->state().kind;
    engine_up = kind == engine::EngineState::Kind::Starting ||
                kind == engine::EngineState::Kind::Running;
  }
  if (!engine_up) {
    log::info(kTarget, "[PreProxy] 准备集成: 标记集成模式");
    return;
  }
  log::info(kTarget, "[PreProxy] 准备集成: 先停独立引擎，再起主引擎");
  // A failed stop is only logged; the main engine's start goes on regardless.
  if (auto stopped = (*engine)->stop(); !stopped) {
    log::warn(kTarget, fmt::format("[PreProxy] 准备集成时独立引擎停止出错（已忽略）: {}",
                                   engine::to_string(stopped.error())));
  }
}

void PreProxyManager::mark_integrated(std::uint16_t preproxy_port) {
  log::info(kTarget,
            fmt::format("[PreProxy] 切换为集成模式: preproxy_port={}, 重置降级状态", preproxy_port));
  *integrated_port_.lock_plain() = preproxy_port;
  integrated_.store(true);
  degraded_.store(false);
  fail_count_.store(0);
  publish_current_url();
  // Only a standalone engine still marked started needs the delayed clean-up.
  if (!started_.load()) return;

  log::info(kTarget, "[PreProxy] 延迟清理独立引擎（等待进行中的请求完成）...");
  // Cleared before the wait, so a started_ found set after it shows that another start ran
  // meanwhile.
  started_.store(false);
  // Blocks the calling thread for cleanup_wait (2000 ms by default) so requests still in the
  // standalone engine can finish.
  std::this_thread::sleep_for(options_.cleanup_wait);
  {
    auto engine = lock_recover(engine_, "engine");
    // A restart_engine during the wait took the engine over: leave it.
    if (started_.load()) {
      log::info(kTarget,
                "[PreProxy] mark_integrated: 等待期间被并发 restart_engine 接管,跳过 inner.stop()");
    } else if (auto stopped = (*engine)->stop(); !stopped) {
      log::warn(kTarget, fmt::format("[PreProxy] 独立引擎清理时出错（已忽略）: {}",
                                     engine::to_string(stopped.error())));
    }
  }
  log::info(kTarget, "[PreProxy] ✅ 独立引擎已清理");
}

void PreProxyManager::abandon_integration() {
  integrated_.store(false);
  // Publishes none directly instead of asking get_proxy_url, so the slot reads none until the next
  // publish.
  publish_pre_proxy_url(std::nullopt);
}

void PreProxyManager::set_binary(std::string path) { *binary_.lock_plain() = std::move(path); }

void PreProxyManager::set_data_dir(std::string dir) { *data_dir_.lock_plain() = std::move(dir); }

engine::EngineState PreProxyManager::engine_state() {
  // Takes engine_, so this waits behind any start or stop in progress.
  return (*lock_recover(engine_, "engine"))->state();
}

}  // namespace quelt::resilience
