/*
 * Runs an engine start as a numbered sequence of steps, each recorded in the shared start
 * progress. Preparation checks the crash circuit, then parses nodes, chooses ports, and writes the
 * session. It then integrates the pre-proxy, resolves the custom exit and WARP accounts, reserves
 * a bridge port, and builds generator options. StartPlan gathers everything preparation yields and
 * is handed whole to start_engine and finish_start, which run under the engine write lock.
 * ProgressFinisher and PreProxyRollbackGuard outlive the write access and act on every return
 * after the circuit check. Only a full success marks the progress succeeded and disarms the guard.
 */
#include "core/lifecycle/engine_start.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "config/generator_inputs.h"
#include "core/data_root.h"
#include "core/lifecycle/campus_pass.h"
#include "core/lifecycle/compilable_node.h"
#include "core/lifecycle/custom_exit_choice.h"
#include "core/lifecycle/direct_domains.h"
#include "core/lifecycle/dns_inputs.h"
#include "core/lifecycle/engine_data_dir.h"
#include "core/lifecycle/engine_spawn_options.h"
#include "core/lifecycle/engine_start_progress.h"
#include "core/lifecycle/engine_start_step.h"
#include "core/lifecycle/engine_telemetry_tags.h"
#include "core/lifecycle/engine_version_tag.h"
#include "core/lifecycle/node_json_input.h"
#include "core/lifecycle/port_choice.h"
#include "core/lifecycle/pre_proxy_rollback.h"
#include "core/lifecycle/proxy_mode_switch.h"
#include "core/lifecycle/start_retry_policy.h"
#include "core/lifecycle/start_watchdog_thread.h"
#include "core/lifecycle/warp_refresh.h"
#include "core/lifecycle/warp_tunnel_probe.h"
#include "core/quelt_core.h"
#include "core/ui_prefs.h"
#include "engine/api_port_hint.h"
#include "engine/clash_api_ready.h"
#include "engine/folder_engines.h"
#include "engine/http_bridge.h"
#include "engine/port_search.h"
#include "exits/warp_store.h"
#include "foundation/process_slots.h"
#include "node/engine_support.h"
#include "node/protocol.h"
#include "platform/ascii_text.h"
#include "platform/log.h"
#include "platform/runtime.h"
#include "platform/unicode.h"
#include "rules/remote_rule_state.h"

namespace quelt {
namespace {

// kTarget carries the general engine logs; kStartTarget carries structured start events such as a
// circuit block or the remote-rule retry.
constexpr std::string_view kTarget = "proxy_ffi::quelt_core::engine";
constexpr std::string_view kStartTarget = "proxy_ffi::quelt_core::engine_start";

using config::ProxyMode;
using config::WarpMode;
using engine::EngineType;
using exits::CustomExit;
using exits::CustomExitType;

// Passes the step's underlying number to the shared progress record together with the core's
// telemetry.
void record_step(QueltCore& core, EngineStartStep step) {
  record_engine_start_step(std::to_underlying(step), engine_start_progress, core.telemetry());
}

// Hands the outcome to the progress record on every way out of the start
// once the crash circuit let it in; destroyed last, after the write access
// and the pre-proxy guard.
class ProgressFinisher {
 public:
  explicit ProgressFinisher(QueltCore& core) : core_(core) {}
  ProgressFinisher(const ProgressFinisher&) = delete;
  ProgressFinisher& operator=(const ProgressFinisher&) = delete;
  // succeeded_ starts false, so every return before succeed() is reported as a failed start,
  // stamped with the current wall clock.
  ~ProgressFinisher() {
    finish_engine_start_progress(succeeded_, engine_start_progress, core_.telemetry(),
                                 wall_clock_ms());
  }
  void succeed() { succeeded_ = true; }

 private:
  QueltCore& core_;
  bool succeeded_ = false;
};

// Step 3: "[]" and blank are no nodes; "[" starts a list; anything else is
// one node.
std::expected<std::vector<node::StandardNode>, CoreError> parse_start_nodes(
    QueltCore& core, std::string_view nodes_json) {
  // Trims only for the emptiness test: "  [] " yields no nodes, while anything else goes to the
  // parser untrimmed.
  const std::string_view trimmed = unicode::trim(nodes_json);
  // An empty list is allowed here; engine_start rejects it later unless a custom exit is selected.
  if (trimmed.empty() || trimmed == "[]") return std::vector<node::StandardNode>{};
  return parse_nodes_for_call_site(core.telemetry(), nodes_json, "engine_start");
}

// Substring tests run in this order on the whole path, so a path containing both "xray" and
// "clash" counts as Xray. A path matching none counts as SingBox.
EngineType engine_type_for_binary(std::string_view binary_path) {
  if (binary_path.find("xray") != std::string_view::npos) return EngineType::Xray;
  if (binary_path.find("mihomo") != std::string_view::npos ||
      binary_path.find("clash") != std::string_view::npos) {
    return EngineType::Mihomo;
  }
  return EngineType::SingBox;
}

std::string endpoint_text(const CustomExit& exit) {
  return fmt::format("{}:{}", exit.server, exit.port);
}

std::string optional_endpoint(const std::optional<CustomExit>& exit) {
  return exit ? endpoint_text(*exit) : "none";
}

// Renders optionals for logs as None, Some(5) or, for strings, Some("text").
template <class T>
std::string optional_debug(const std::optional<T>& value) {
  if (!value) return "None";
  if constexpr (std::is_same_v<T, std::string>) return fmt::format("Some(\"{}\")", *value);
  return fmt::format("Some({})", *value);
}

// The exits of a start after the custom exit and WARP steps (13-15, 17).
struct StartExits {
  // exit2 is filled only in WarpInWarp mode, from the disk copy or a fresh registration.
  std::optional<CustomExit> exit;
  std::optional<CustomExit> exit2;
  // Stays WarpOverProxy when no custom exit resolved, since the mode is parsed only when there is
  // one.
  WarpMode warp_mode = WarpMode::WarpOverProxy;
};

// The session's preferences as the start copies them (steps 6 and 13).
struct SessionPrefs {
  // The session's raw mode byte; generator_options maps values above 2 to 0.
  std::uint8_t proxy_mode = 0;
  std::uint16_t mixed_port = 0;
  std::uint16_t api_port = 0;
  bool tun = false;
  std::optional<std::string> custom_dns_url;
  // Holds true only until resolve_exits copies the session's value.
  bool block_ads = true;
  bool allow_lan = false;
};

// Copies the DNS URL, ad blocking and LAN sharing into prefs under the same session lock that
// resolves the exit. Custom exits are loaded first so the selection can find its exit.
StartExits resolve_exits(QueltCore& core, SessionPrefs& prefs, bool no_lan) {
  StartExits exits;
  ensure_custom_exits_loaded(core);
  std::string warp_mode_text;
  {
    const auto session = lock_recover(core.session, "session");
    prefs.custom_dns_url = session->custom_dns_url;
    exits.exit = resolve_selected_custom_exit(*session);
    prefs.block_ads = session->block_ads;
    // no_lan forces LAN sharing off regardless of the session.
    prefs.allow_lan = no_lan ? false : session->allow_lan;
    warp_mode_text = session->warp_mode;
  }
  log::info(
      kTarget,
      fmt::format(
          "[QueltCore] custom_exit 解析 = {}, enabled={}",
          optional_debug(exits.exit ? std::optional(endpoint_text(*exits.exit)) : std::nullopt),
          optional_debug(exits.exit ? std::optional(exits.exit->enabled) : std::nullopt)));
  record_step(core, EngineStartStep::ResolveCustomExit);

  // Only an enabled WireGuard exit gets fresh WARP credentials; a failed refresh keeps the exit as
  // resolved.
  if (exits.exit && exits.exit->exit_type == CustomExitType::WireGuard && exits.exit->enabled) {
    record_step(core, EngineStartStep::WarpRefresh);
    log::info(kTarget, "[QueltCore] WARP 出口已启用，自动刷新凭证...");
    if (auto fresh = refresh_warp_credentials(core, WarpAccount::First))
      exits.exit = std::move(fresh);
  }

  if (!exits.exit) {
    log::debug(kTarget, "[QueltCore] WARP 未启用，跳过 warp_mode/exit2");
  } else {
    exits.warp_mode = config::warp_mode_from_text(warp_mode_text);
    if (exits.warp_mode == WarpMode::WarpInWarp) {
      // The stored second account is loaded before the refresh, giving three outcomes: fresh
      // credentials, the disk copy kept, or no exit2 at all. warp_mode itself is not changed in
      // any of them.
      if (auto stored = exits::load_warp2_config(core.data_dir())) exits.exit2 = stored->to_node();
      record_step(core, EngineStartStep::WarpInWarp);
      log::info(kTarget, fmt::format("[QueltCore] WarpInWarp: {}第二 WARP 帐户...",
                                     exits.exit2 ? "自动刷新" : "首次注册"));
      if (auto fresh = refresh_warp_credentials(core, WarpAccount::Second)) {
        exits.exit2 = std::move(fresh);
      } else if (exits.exit2) {
        log::warn(kTarget, "[QueltCore] WARP2 刷新失败，继续用磁盘旧凭证");
      } else {
        log::error(kTarget,
                   "[QueltCore] ❌ WARP2 首次注册失败。WarpInWarp 无法启用，将降级为 "
                   "WarpOverProxy（功能等同单层 WARP）");
      }
    }
    log::info(kTarget,
              fmt::format("[QueltCore] warp_mode={}, has_exit2={}",
                          config::warp_mode_text(exits.warp_mode), exits.exit2.has_value()));
  }
  return exits;
}

// An exit that resolved but is not enabled is dropped, so the generator receives no custom exit.
void finalise_exit(StartExits& exits) {
  if (exits.exit && exits.exit->enabled) {
    log::info(kTarget, fmt::format("[QueltCore] 最终 custom_exit = {}:{} enabled={}",
                                   exits.exit->server, exits.exit->port, exits.exit->enabled));
    return;
  }
  exits.exit.reset();
  log::debug(kTarget, "[QueltCore] 最终 custom_exit = None");
}

// Step 20: a chosen node the engine kind cannot run is replaced before the
// configuration names it as the main group's default.
std::optional<std::string> usable_selected_node(QueltCore& core,
                                                const std::vector<node::StandardNode>& nodes,
                                                EngineType type) {
  // The session's selection is kept when there is none, when it names no node in the list, or when
  // the engine kind supports that node.
  std::optional<std::string> selected = lock_recover(core.session, "session")->selected_node;
  if (!selected) return selected;
  const auto chosen = std::ranges::find(nodes, *selected, &node::StandardNode::name);
  if (chosen == nodes.end() || node::node_supported_by_engine(type, *chosen)) return selected;
  // The replacement may itself be empty, leaving the choice to the engine's default.
  std::optional<std::string> replacement = filter_compilable_nodes(nodes, type);
  log::warn(kTarget,
            fmt::format("[QueltCore] 启动选点 '{}'（协议 {}）当前引擎 {} 编不出这个节点，改用 {}",
                        *selected, node::protocol_tag(chosen->protocol),
                        engine::engine_type_debug(type), replacement.value_or("<引擎默认>")));
  // The replacement is written back to the session as well as returned.
  lock_recover(core.session, "session")->selected_node = replacement;
  return replacement;
}

struct StartPorts {
  std::uint16_t mixed = 0;
  std::uint16_t api = 0;
};

StartPorts choose_ports(QueltCore& core, const EngineStartRequest& request) {
  const engine::EngineTools& tools = core.engine_context()->tools;
  const PortTakenProbe taken = [&tools](std::uint16_t port) {
    return engine::port_probe(port, tools);
  };
  // A leftover engine of this folder may still hold the ports. Any other
  // holder keeps its port, and the start moves off it.
  if (taken(request.mixed_port) || taken(request.api_port)) {
    const EngineType type = engine_type_for_binary(request.binary_path);
    engine::signal_folder_engines(engine_data_dir(core, type), SIGKILL);
    std::this_thread::sleep_for(core.options().engine_start_timings.stale_kill_pause);
  }
  StartPorts ports;
  // The mixed port is picked first and passed as reserved to the API port search, so the two
  // searches are given distinct inputs.
  ports.mixed = pick_free_port(request.mixed_port, {}, taken);
  const std::uint16_t reserved[] = {ports.mixed};
  ports.api = pick_free_port(request.api_port, reserved, taken);
  // Logged only when either port moved off its requested value.
  if (ports.mixed != request.mixed_port || ports.api != request.api_port) {
    log::warn(kTarget,
              fmt::format("[QueltCore] 默认端口被占，本次改用 mixed={} api={}（原 {} / {}）",
                          ports.mixed, ports.api, request.mixed_port, request.api_port));
  }
  return ports;
}

// Ports come from choose_ports rather than the request; the global settings are each read under
// their own lock.
config::GenerateOptions generator_options(QueltCore& core, const SessionPrefs& prefs,
                                          const StartPorts& ports, bool tun) {
  config::GenerateOptions options = config::GenerateOptions::defaults();
  options.gid = *lock_recover(core.engine_subprocess_gid, "engine_subprocess_gid");
  options.mixed_port = ports.mixed;
  options.api_port = ports.api;
  options.redir_port = *lock_recover(core.redir_port, "redir_port");
  options.tproxy_port = *lock_recover(core.tproxy_port, "tproxy_port");
  options.dns_listen_port = *lock_recover(core.dns_listen_port, "dns_listen_port");
  options.allow_lan = prefs.allow_lan;
  options.block_ads = prefs.block_ads;
  options.tun_pref = tun;
  options.proxy_ipv6 = *lock_recover(core.proxy_ipv6, "proxy_ipv6");
  // Mode values above 2 fall back to 0, matching the restart path.
  options.mode = static_cast<ProxyMode>(prefs.proxy_mode <= 2 ? prefs.proxy_mode : 0);
  options.run_mode = config::parse_run_mode(*lock_recover(core.run_mode, "run_mode"));
  return options;
}

void log_prefs(const config::GenerateOptions& options, const StartExits& exits,
               std::size_t node_count) {
  log::info(kTarget, fmt::format("[QueltCore] engine_start prefs: warp_mode={}, custom_exit={}, "
                                 "custom_exit2={}, nodes={}",
                                 config::warp_mode_text(exits.warp_mode),
                                 optional_endpoint(options.custom_exit),
                                 optional_endpoint(options.custom_exit2), node_count));
  const auto run_mode = options.run_mode
                            ? std::optional(std::string(config::run_mode_text(*options.run_mode)))
                            : std::nullopt;
  log::info(kTarget, "[QueltCore] engine_start prefs 扩展摘要",
            {{"direct_domains_len", static_cast<unsigned long long>(options.direct_domains.size())},
             {"proxy_udp", options.proxy_udp},
             {"proxy_ipv6", options.proxy_ipv6},
             {"run_mode", optional_debug(run_mode)},
             {"redir_port", optional_debug(options.redir_port)},
             {"tproxy_port", optional_debug(options.tproxy_port)},
             {"dns_listen_port", optional_debug(options.dns_listen_port)},
             {"selected_node", optional_debug(options.selected_node)},
             {"dns_config_some", options.dns_config_json.has_value()}});
}

// Formats the (mixed, tun, api) triple compared when parameters change.
std::string params_text(std::uint16_t mixed, bool tun, std::uint16_t api) {
  return fmt::format("({}, {}, {})", mixed, tun, api);
}

// Everything a start prepared before it takes the engine manager.
struct StartPlan {
  std::vector<node::StandardNode> nodes;
  SessionPrefs prefs;
  StartPorts ports;
  std::optional<std::uint16_t> pre_proxy_port;
  StartExits exits;
  EngineType type = EngineType::Mihomo;
  std::optional<std::uint16_t> bridge_port;
  config::GenerateOptions options;
  // Set after the port choice, so reported durations exclude the stale-engine pause.
  std::chrono::steady_clock::time_point began;
};

// Steps 26-30: the engine manager's start with the one remote-rule retry.
std::expected<void, CoreError> start_engine(QueltCore& core, engine::EngineManager& manager,
                                            const EngineStartRequest& request,
                                            const StartPlan& plan) {
  // A mismatch between the binary's kind and the manager's current kind switches the manager
  // first; a failed switch aborts before anything is stopped.
  if (manager.engine_type() != plan.type) {
    record_step(core, EngineStartStep::SwitchEngine);
    log::info(kTarget, "[QueltCore] binary 路径检测到引擎类型不匹配, 自动切换");
    if (auto switched = manager.switch_engine(plan.type); !switched) {
      return std::unexpected(core_internal_error("engine_auto_switch_failed", switched.error()));
    }
  }
  // prefs hold the session's values from step 6, captured before step 11 overwrote them, so this
  // compares the previous start with this one. A running engine with changed ports or TUN is
  // stopped first; a failed stop is only logged.
  if (plan.ports.mixed != plan.prefs.mixed_port || plan.ports.api != plan.prefs.api_port ||
      request.tun != plan.prefs.tun) {
    if (manager.state().kind == engine::EngineState::Kind::Running) {
      log::info(kTarget,
                fmt::format("[QueltCore] 检测到配置变更（旧={}, 新={}），先 stop 再 start",
                            params_text(plan.prefs.mixed_port, plan.prefs.tun, plan.prefs.api_port),
                            params_text(plan.ports.mixed, request.tun, plan.ports.api)));
      record_step(core, EngineStartStep::StopForParamChange);
      if (auto stopped = manager.stop(); !stopped) {
        log::warn(kTarget, fmt::format("[QueltCore] 旧引擎 stop 失败 (忽略继续): {}",
                                       engine::to_string(stopped.error())));
      }
      std::this_thread::sleep_for(core.options().engine_start_timings.param_change_pause);
    }
  }

  const std::string dir = engine_data_dir(core, plan.type);
  record_step(core, EngineStartStep::StartWithNodes);
  auto started =
      manager.start_with_nodes(request.binary_path, dir, plan.ports.api, plan.nodes, plan.options);
  // At most one retry, and only when retry_without_remote_rules judges the failure to be
  // rule-related. The breaker is tripped first so the regenerated configuration leaves remote
  // rules out.
  if (!started && retry_without_remote_rules(started.error(), remote_rule_disabled_reason(),
                                             current_remote_rule_snapshot().entries.size())) {
    rules::trip_remote_rule_breaker();
    log::error(kStartTarget, "[engine_start] 疑似远程规则致启动失败，摘掉后重试一次",
               {{"error", engine::to_string(started.error())}});
    // The notice callback is optional; without one the retry happens silently apart from the log.
    if (const auto& notice = core.engine_context()->notice) {
      notice("引擎启动失败，可能与远程规则有关，去掉远程规则后再试一次...");
    }
    // The configuration is generated anew, now without remote rules.
    started = manager.start_with_nodes(request.binary_path, dir, plan.ports.api, plan.nodes,
                                       plan.options);
  }
  if (started) return {};

  std::optional<CoreError> failure;
  // AlreadyRunning counts as success only if the engine really is Running, which covers a
  // concurrent start that won the race. Any other state turns into engine_start_failed.
  if (started.error().kind == engine::EngineError::Kind::AlreadyRunning) {
    const engine::EngineState state = manager.state();
    if (state.kind == engine::EngineState::Kind::Running) {
      log::info(kTarget,
                "[QueltCore] ⚠️ engine_start 并发重入（引擎已 Running），返回 Ok "
                "幂等处理");
      return {};
    }
    const std::string state_text = engine::debug_text(state);
    log::error(kTarget, fmt::format("[QueltCore] engine_start 得到 AlreadyRunning 但引擎状态={}"
                                    "（非 Running），判失败不洗成假连接",
                                    state_text));
    failure =
        CoreError::internal("engine_start_failed",
                            fmt::format("引擎状态异常（AlreadyRunning 但 state={}）", state_text));
  } else {
    failure = core_error_from_engine(started.error());
  }
  const std::string failure_text = to_string(*failure);
  // A failure whose text contains the cancellation marker is logged at info rather than error, but
  // is still returned as an error.
  if (failure_text.find("用户取消") != std::string::npos) {
    log::info(kTarget, fmt::format("[QueltCore] engine_start 被用户取消授权 (耗时={}ms)",
                                   runtime::elapsed_ms(plan.began)));
  } else {
    log::error(kTarget, fmt::format("[QueltCore] ❌ engine_start 失败 (耗时={}ms): {}",
                                    runtime::elapsed_ms(plan.began), failure_text));
  }
  return std::unexpected(std::move(*failure));
}

// Whether the started engine's control API answers, asked of the engine's
// own listener only: the secret is not for whoever else holds the port. An
// engine whose process is gone meanwhile is not ready.
bool control_api_ready(QueltCore& core, engine::EngineManager& manager, std::uint16_t api_port) {
  // Without a process id the API is not polled at all.
  const std::optional<std::int64_t> pid = manager.engine_pid();
  if (!pid) {
    log::warn(kTarget, "[QueltCore] engine_start 收尾时引擎进程已不在,不再轮询 Clash API");
    return false;
  }
  const EngineStartTimings& timings = core.options().engine_start_timings;
  // Polls with the configured timeout and interval, binding readiness to the engine's pid on that
  // port.
  return engine::wait_clash_api_ready(
             core.runtime(), timings.api_ready_timeout.count(), timings.api_ready_poll.count(),
             {.port = api_port, .engine_pid = *pid}) == engine::ApiReadiness::Ready;
}

// Steps 31-38 once the engine runs: telemetry, the pre-proxy hand-over, the
// control API wait, the group replay and the bridge. A finishing failure
// stops the engine again.
std::expected<void, CoreError> finish_start(QueltCore& core, engine::EngineManager& manager,
                                            const EngineStartRequest& request,
                                            const StartPlan& plan) {
  // Runs once the engine is started; any failure collected in finishing_failure stops the engine
  // again before the error returns.
  const std::string_view mode = proxy_mode_name(plan.prefs.proxy_mode);
  log::info(kTarget, fmt::format("[QueltCore] ✅ engine_start 成功 (耗时={}ms, port={}, "
                                 "api_port={}, tun={}, mode={})",
                                 runtime::elapsed_ms(plan.began), plan.ports.mixed, plan.ports.api,
                                 request.tun, mode));

  const std::string type_name = ascii::lower(engine::engine_type_debug(manager.engine_type()));
  const std::string version = get_version(manager);
  set_engine_telemetry_tags(core.telemetry(), {.type = type_name,
                                               .version = version,
                                               .mode = mode,
                                               .tun = request.tun,
                                               .mixed_port = plan.ports.mixed,
                                               .api_port = plan.ports.api});
  // Global mode is applied through the control API after the start; a failure here is logged and
  // does not fail the start.
  if (plan.prefs.proxy_mode == std::to_underlying(ProxyMode::Global)) {
    if (auto applied = manager.set_mode("global"); !applied) {
      log::warn(kTarget, fmt::format("[QueltCore] global 模式 GLOBAL→PROXY 切换失败 (非致命): {}",
                                     engine::to_string(applied.error())));
    }
  }
  // The pre-proxy is marked integrated before the readiness check; if finishing fails, the
  // still-armed rollback guard acts on return.
  if (plan.pre_proxy_port) core.pre_proxy().mark_integrated(*plan.pre_proxy_port, core);

  std::optional<std::string> finishing_failure;
  record_step(core, EngineStartStep::WaitClashApiReady);
  // The wait is skipped when the API port is 0 or the binary path contains "xray".
  if (plan.ports.api != 0 && request.binary_path.find("xray") == std::string::npos &&
      !control_api_ready(core, manager, plan.ports.api)) {
    log::error(kTarget, fmt::format("[QueltCore] ❌ Clash API :{} 5s 未就绪，判定 engine_start "
                                    "失败（不洗成假连接）",
                                    plan.ports.api));
    finishing_failure = fmt::format("Clash API :{} 未就绪", plan.ports.api);
  }

  if (!finishing_failure) {
    record_step(core, EngineStartStep::PostStartReplay);
    GroupStateSeam& groups = core.group_state();
    // Stale selections are cleaned before the cached ones are replayed; a failed replay is only
    // logged.
    if (auto removed = groups.cleanup_group_selections(core); removed && *removed > 0) {
      log::info(kTarget, fmt::format("[ProxyGroup] engine_start 前 cleanup {} 条 stale selection",
                                     *removed));
    }
    if (auto replayed = groups.replay_group_selections(core); !replayed) {
      log::warn(kTarget, fmt::format("[ProxyGroup] replay 失败: {}", to_string(replayed.error())));
    } else if (*replayed > 0) {
      log::info(kTarget,
                fmt::format("[ProxyGroup] engine_start 后 replay {} 个缓存选择", *replayed));
    }
    // A diagnostic only: it runs detached and never changes the outcome.
    if (plan.exits.exit && plan.exits.exit->exit_type == CustomExitType::WireGuard) {
      spawn_warp_tunnel_probe(core.runtime(), plan.ports.api, core.options().warp_probe);
    }
    // bridge_port is set only in step 18, which requires an HTTP custom exit, so exits.exit is
    // present here.
    if (plan.bridge_port) {
      const CustomExit& exit = *plan.exits.exit;
      auto bridge = std::make_shared<engine::HttpBridge>(*plan.bridge_port, exit.server, exit.port,
                                                         exit.username, exit.password);
      if (auto bridged = bridge->start(core.runtime()); !bridged) {
        log::error(kTarget, fmt::format("[QueltCore] ❌ HTTP 桥接启动失败: {}", bridged.error()));
        finishing_failure = fmt::format("HTTP CONNECT 桥接启动失败: {}", bridged.error());
      } else {
        log::info(kTarget, "[QueltCore] ✅ HTTP 桥接已启动");
        std::shared_ptr<engine::HttpBridge> previous;
        {
          auto held = lock_recover(core.http_bridge, "http_bridge");
          // The new bridge is swapped in under the lock, and the old one is released only after
          // the lock is dropped.
          previous = std::exchange(*held, std::move(bridge));
        }
        // Releasing the old record ends its accept loop.
        previous.reset();
      }
    }
  }

  if (finishing_failure) {
    log::error(kTarget,
               fmt::format("[QueltCore] engine_start 收尾判失败,停引擎: {}", *finishing_failure));
    // A failed stop is logged and the finishing error is still returned.
    if (auto stopped = manager.stop(); !stopped) {
      log::warn(kTarget, fmt::format("[QueltCore] 收尾停引擎失败(继续返回错误): {}",
                                     engine::to_string(stopped.error())));
    }
    // The start had tagged the engine as running.
    mark_engine_stopped(core.telemetry());
    return std::unexpected(CoreError::internal("engine_start_failed", *finishing_failure));
  }
  return {};
}

}  // namespace

// Every error after the circuit check leaves the progress marked failed. The session still
// describes this start from step 11 on.
std::expected<void, CoreError> engine_start(QueltCore& core, const EngineStartRequest& request) {
  // 1. Crash circuit: refused before anything is recorded or changed.
  if (const auto circuit = core.options().crash_circuit->status(); circuit.blocked) {
    log::warn(kStartTarget, "[engine_start] circuit_breaker 阻断",
              {{"secs", static_cast<unsigned long long>(circuit.remaining_secs)}});
    return std::unexpected(CoreError::with_params("engine_start_retries_exhausted",
                                                  {std::to_string(circuit.remaining_secs)}));
  }

  // 2. Progress; from here every return finishes it (destroyed last).
  engine_start_progress.in_progress.exchange(true);
  // Stamps the start time before the finisher exists, so its duration covers the whole start.
  engine_start_progress.start_ms.exchange(wall_clock_ms());
  ProgressFinisher progress(core);
  record_step(core, EngineStartStep::Entry);
  spawn_engine_start_watchdog_once();
  // Declared before the write access so it is destroyed after it; it is armed only in step 12.
  PreProxyRollbackGuard pre_proxy_guard(core.pre_proxy(), core);

  StartPlan plan;
  // 3-5. Nodes.
  auto nodes = parse_start_nodes(core, request.nodes_json);
  if (!nodes) return std::unexpected(std::move(nodes.error()));
  plan.nodes = std::move(*nodes);
  record_step(core, EngineStartStep::ParseNodes);
  // With no nodes, the start goes ahead only in standalone mode, when the session selects a custom
  // exit; otherwise it returns engine_nodes_empty.
  if (plan.nodes.empty()) {
    ensure_custom_exits_loaded(core);
    if (!resolve_selected_custom_exit(*lock_recover(core.session, "session"))) {
      return std::unexpected(CoreError::from_code("engine_nodes_empty"));
    }
    log::info(kTarget, "[QueltCore] 独立模式启动：无节点，使用自定义出口");
  }

  // 6. Mode, remote rules, previous parameters.
  plan.prefs.proxy_mode = lock_recover(core.session, "session")->proxy_mode;
  // Remote rules are refreshed before the previous ports are read.
  core.group_state().refresh_remote_rules(core);
  {
    // These are the previous start's values, which start_engine compares with the chosen ports.
    const auto session = lock_recover(core.session, "session");
    plan.prefs.mixed_port = session->mixed_port;
    plan.prefs.api_port = session->api_port;
    plan.prefs.tun = session->tun_enabled;
  }

  // 7-10. Ports and the start's record.
  plan.ports = choose_ports(core, request);
  // Taken after choose_ports, whose stale-engine pause is not counted.
  plan.began = std::chrono::steady_clock::now();
  log::info(kTarget,
            fmt::format("[QueltCore] engine_start: {} 个节点, binary={}, port={}, api_port={}, "
                        "tun={}, mode={}, os={}",
                        plan.nodes.size(), request.binary_path, plan.ports.mixed, plan.ports.api,
                        request.tun, proxy_mode_name(plan.prefs.proxy_mode), "linux"));
  if (request.tun) {
    // Engine name for the log only, with the same substring order as engine_type_for_binary.
    const std::string_view engine_name =
        request.binary_path.find("xray") != std::string::npos     ? "xray"
        : request.binary_path.find("mihomo") != std::string::npos ? "mihomo"
                                                                  : "sing-box";
    log::info(kTarget,
              fmt::format("[QueltCore] TUN 模式已开启: 引擎={}, 平台={}", engine_name, "linux"));
  }

  // 11. The session describes this start from now on, also if it fails.
  {
    // The chosen ports are stored, not the requested ones, so a restart repeats the ports actually
    // used.
    auto session = lock_recover(core.session, "session");
    session->nodes_json = request.nodes_json;
    session->binary_path = request.binary_path;
    session->mixed_port = plan.ports.mixed;
    session->api_port = plan.ports.api;
    session->tun_enabled = request.tun;
  }
  // An API port of 0 leaves the hint untouched.
  if (plan.ports.api != 0) engine::set_api_port_hint(plan.ports.api);

  // 12. Pre-proxy integration.
  std::vector<node::StandardNode> pre_proxy_nodes = core.pre_proxy().integration_nodes();
  if (!pre_proxy_nodes.empty()) {
    // The integrated pre-proxy port is the standalone port plus one, for example 7900 becomes
    // 7901. 65535 stays 65535 so the addition cannot wrap to 0.
    const std::uint16_t standalone = core.pre_proxy().standalone_port();
    plan.pre_proxy_port =
        standalone == 65535 ? standalone : static_cast<std::uint16_t>(standalone + 1);
    log::info(kTarget,
              fmt::format("[QueltCore] 前置代理集成: {} 个节点注入主配置, preproxy_port={}",
                          pre_proxy_nodes.size(), *plan.pre_proxy_port));
    record_step(core, EngineStartStep::PreProxyIntegrate);
    // The integration is prepared before the guard is armed, so the guard covers it on any later
    // failure.
    core.pre_proxy().prepare_integration();
    pre_proxy_guard.arm();
  }

  // 13-17. Exits and engine kind.
  plan.exits = resolve_exits(core, plan.prefs, request.no_lan);
  plan.type = engine_type_for_binary(request.binary_path);
  // Finalised after resolution, so the bridge check and the generator see only an enabled exit.
  finalise_exit(plan.exits);

  // 18. The HTTP bridge serves only sing-box's HTTP exits.
  if (plan.type == EngineType::SingBox && !plan.nodes.empty() && plan.exits.exit &&
      plan.exits.exit->exit_type == CustomExitType::Http) {
    // No free port fails the start before the write lock; the progress records a failure and an
    // armed guard rolls back.
    plan.bridge_port = engine::find_available_port(engine::kHttpBridgeFirstPort);
    if (!plan.bridge_port) {
      log::error(kTarget, "[QueltCore] HTTP 桥接: 23456..23555 全占用，无法启动");
      return std::unexpected(CoreError::internal("engine_start_failed",
                                                 "HTTP CONNECT 桥接端口 23456..23555 全部被占用"));
    }
    log::info(kTarget, fmt::format("[QueltCore] HTTP 桥接: bridge={}", *plan.bridge_port));
  }

  // 19-23. Generator options.
  std::vector<std::string> direct_domains = add_panel_domain_to_direct_domains(core);
  // The injected DNS configuration is told whether a permitted custom DNS URL is in use.
  std::optional<std::string> dns_url = allowed_custom_dns_url(core, plan.prefs.custom_dns_url);
  std::optional<std::string> dns_config = inject_dns_settings(core, dns_url.has_value());
  // May replace the session's selection when this engine kind cannot compile the chosen node.
  std::optional<std::string> selected = usable_selected_node(core, plan.nodes, plan.type);
  plan.options = generator_options(core, plan.prefs, plan.ports, request.tun);
  plan.options.pre_proxy_nodes = std::move(pre_proxy_nodes);
  plan.options.direct_domains = std::move(direct_domains);
  plan.options.dns_url = std::move(dns_url);
  plan.options.dns_config_json = std::move(dns_config);
  plan.options.data_dir = engine_data_dir(core, plan.type);
  plan.options.custom_exit = plan.exits.exit;
  plan.options.custom_exit2 = plan.exits.exit2;
  plan.options.selected_node = std::move(selected);
  plan.options.pre_proxy_port = plan.pre_proxy_port;
  plan.options.warp_mode = plan.exits.warp_mode;
  // Spawn adjustments run last, after tun_pref is set, because the log level depends on it.
  engine_spawn_options(core, plan.options, plan.type);
  log_prefs(plan.options, plan.exits, plan.nodes.size());

  // 24. Campus pass, before the engine manager is taken.
  run_campus_pass(core, plan.nodes);

  // 25-40. Engine work under the write lock; the lock goes before the
  // pre-proxy guard and the progress finish run.
  record_step(core, EngineStartStep::AcquireWriteLock);
  // Declared after the progress finisher and the guard, so the write lock is released before they
  // run on return.
  EngineWriteAccess manager = core.write_engine();
  if (auto started = start_engine(core, *manager, request, plan); !started) return started;
  if (auto finished = finish_start(core, *manager, request, plan); !finished) return finished;

  // 39. Success.
  progress.succeed();
  // Success disarms the guard, keeping the pre-proxy integration in place.
  pre_proxy_guard.disarm();
  // With no disable reason active, a leftover remote-rule disable record is removed; a failed
  // removal is only logged.
  if (remote_rule_disabled_reason().empty()) {
    if (auto removed = core.group_state().remove_remote_rules_disabled_file(
            resolve_data_root(core.data_dir()));
        !removed) {
      log::warn("proxy_ffi::quelt_core::remote_rules",
                "[RemoteRules] 引擎启动后清理过期熔断记录失败",
                {{"error", removed.error().message()}});
    }
  }
  return {};
}

}  // namespace quelt
