/*
 * Drives one engine adapter for the core. create refuses a kind that is not built in,
 * start_with_nodes issues a control secret, generates the configuration and records the data
 * directory before handing off to start, and start runs the adapter and settles its state on
 * failure. The control operations (set_mode, select_node) first pass through require_running,
 * which picks the API port from the adapter's shared state or from the port hint. The adapter's
 * state is read and changed only under the engine's shared-state lock, and the last data directory
 * only under its own named lock.
 */
#include "engine/engine_manager.h"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "engine/api_port_hint.h"
#include "engine/campus_probe.h"
#include "engine/clash_api.h"
#include "engine/controller_secret.h"
#include "engine/engine_config.h"
#include "engine/engine_stop.h"
#include "engine/log_forms.h"
#include "engine/tun_mode_flag.h"
#include "platform/log.h"

namespace quelt::engine {

namespace {

constexpr std::string_view kTarget = "proxy_engine::manager";
// Name under which lock_recover guards last_data_dir_.
constexpr std::string_view kLastDataDirLock = "last_data_dir";

}  // namespace

std::expected<std::unique_ptr<EngineManager>, EngineError> EngineManager::create(
    std::shared_ptr<const EngineContext> context, EngineType type) {
  log::info(kTarget, fmt::format("[EngineManager] new: engine_type={}, 平台=linux, 当前可用={}",
                                 engine_type_name(type), builtin_engine_types_debug()));
  // The kind is checked before anything is built, so a refused kind leaves no manager behind.
  if (!is_builtin_engine(type)) {
    const EngineError error = EngineError::config_error(fmt::format(
        "引擎 {} 未编译进当前构建（需要在构建时启用该引擎的编译选项）", engine_type_name(type)));
    log::error(kTarget, fmt::format("[EngineManager] new: 创建引擎实例失败 type={}: {}",
                                    engine_type_name(type), to_string(error)));
    return std::unexpected(error);
  }
  // The constructor is private, so std::make_unique cannot reach it and new is called here
  // instead.
  return std::unique_ptr<EngineManager>(new EngineManager(std::move(context), type));
}

std::int64_t EngineManager::elapsed_ms(std::chrono::steady_clock::time_point since) const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(context_->clocks.monotonic_now() -
                                                               since)
      .count();
}

std::optional<std::filesystem::path> EngineManager::last_data_dir() {
  // Returned by value, so the caller gets its own optional rather than access to the guarded cell.
  return *lock_recover(last_data_dir_, kLastDataDirLock);
}

std::expected<void, EngineError> EngineManager::start(const EngineStartParams& params) {
  const std::string_view name = engine_type_name(type_);
  log::info(kTarget,
            fmt::format("[EngineManager] start: engine={}, binary={}, config_path={}, data_dir={}, "
                        "api_port={}, mixed_port={}, tun={}, gid={}",
                        name, params.binary.string(), params.config_path.string(),
                        params.data_dir.string(), params.api_port, params.mixed_port, params.tun,
                        optional_debug(params.gid)));
  // Taken before the adapter's start, so every logged duration covers the whole start.
  const auto started_at = context_->clocks.monotonic_now();
  auto result = engine_.start(*context_, params);

  if (result) {
    // Only a successful start sets the TUN flag; a failed one leaves it as it was.
    if (owns_tun_flag_) set_tun_mode_active(params.tun);
    log::info(kTarget, fmt::format("[EngineManager] start 完成 engine={}, tun={}, 耗时={}ms", name,
                                   params.tun, elapsed_ms(started_at)));
    return result;
  }
  const std::string text = to_string(result.error());
  // AlreadyRunning leaves the state alone. Other failures overwrite the state only while it still
  // reads Starting, so a state the adapter already settled (for example an Error) is kept.
  if (result.error().kind != EngineError::Kind::AlreadyRunning) {
    auto locked = engine_.shared()->lock();
    if (locked->state.kind == EngineState::Kind::Starting) {
      locked->state = EngineState::failed(AdapterError::start_failed(text));
    }
  }
  // The log level is chosen by the error's text, not its kind: any error whose text contains
  // "already running" is logged at info.
  if (text.find("already running") != std::string::npos) {
    log::info(kTarget, fmt::format("[EngineManager] start engine={} 已在运行,上层会幂等处理 (耗时={}ms)",
                                   name, elapsed_ms(started_at)));
  } else {
    log::error(kTarget, fmt::format("[EngineManager] start 失败 engine={}, 耗时={}ms: {}", name,
                                    elapsed_ms(started_at), text));
  }
  return result;
}

std::expected<void, EngineError> EngineManager::start_with_nodes(
    const std::filesystem::path& binary, const std::filesystem::path& data_dir,
    std::uint16_t api_port, std::span<const node::StandardNode> nodes,
    const config::GenerateOptions& options) {
  const std::string_view name = engine_type_name(type_);
  log::info(kTarget,
            fmt::format("[EngineManager] start_with_nodes: engine={}, nodes={}, binary={}, "
                        "data_dir={}, api_port={}, mixed_port={}, tun={}, gid={}",
                        name, nodes.size(), binary.string(), data_dir.string(), api_port,
                        optional_debug(options.mixed_port), options.tun_pref,
                        optional_debug(options.gid)));

  // A fresh secret per start: only this process (and whoever may read the
  // owner-only secret file) can drive the engine.
  auto secret = issue_controller_secret(data_dir, api_port);
  if (!secret) {
    log::error(kTarget, fmt::format("[EngineManager] start_with_nodes: 控制面密钥写入失败 engine={}: {}",
                                    name, to_string(secret.error())));
    return std::unexpected(secret.error());
  }
  // A copy keeps the caller's options untouched while this start's secret is put into it.
  config::GenerateOptions with_secret = options;
  with_secret.secret = std::move(secret->secret);

  auto document = generate_config_for_type(type_, nodes, with_secret);
  if (!document) {
    log::error(kTarget, fmt::format("[EngineManager] start_with_nodes: 配置生成失败 engine={}: {}",
                                    name, to_string(document.error())));
    return std::unexpected(document.error());
  }
  // Mihomo gets "config.yaml"; any other kind would get "config.json".
  const std::string_view ext = type_ == EngineType::Mihomo ? "yaml" : "json";
  const std::filesystem::path config_path = data_dir / fmt::format("config.{}", ext);
  log::info(kTarget, fmt::format("[EngineManager] start_with_nodes: 配置 {} 字节, ext={}, config_path={}",
                                 document->size(), ext, config_path.string()));

  EngineStartParams params{
      .config_content = std::move(*document),
      .binary = binary,
      .data_dir = data_dir,
      .config_path = config_path,
      .gid = options.gid,
      .api_port = api_port,
      .mixed_port = config::effective_mixed_port(options),
      .tun = config::tun_enabled(options),
  };
  *lock_recover(last_data_dir_, kLastDataDirLock) = data_dir;
  return start(params);
}

std::expected<void, EngineError> EngineManager::switch_engine(EngineType type) {
  // Asking for the current kind succeeds without touching the engine.
  if (type == type_) return {};
  // Only one kind is built in, so a switch can only be refused: nothing is
  // stopped and the running engine is left alone.
  return std::unexpected(EngineError::config_error(
      fmt::format("引擎 {} 未编译进当前构建，无法切换（当前可用: {}）", engine_type_name(type),
                  builtin_engine_types_debug())));
}

EngineState EngineManager::state() { return engine_.shared()->lock()->state; }

std::optional<std::int64_t> EngineManager::engine_pid() {
  auto locked = engine_.shared()->lock();
  // A spawned child is preferred; the root engine's PID is used only when there is no child.
  if (locked->child) return locked->child->pid();
  if (locked->root_engine) return locked->root_engine->pid;
  return std::nullopt;
}

std::expected<std::optional<std::uint16_t>, EngineError> EngineManager::require_running() {
  // An empty optional rather than an error, so callers go ahead without any API request.
  if (type_ == EngineType::Xray) return std::optional<std::uint16_t>{};
  // try_lock allows the fast fail only when nobody holds the lock; a held lock skips straight to
  // the blocking wait below.
  std::optional<SharedEngine::Locked> locked = engine_.shared()->try_lock();
  if (locked && (*locked)->state.is_error()) {
    const std::string state = debug_text((*locked)->state);
    // The lock is released before logging so the log call never holds up a start or stop.
    locked.reset();
    log::info(kTarget,
              fmt::format("[EngineManager] 控制面 fast-fail: state={} → NotRunning（跳过请求避免 "
                          "connect 超时）",
                          state));
    return std::unexpected(EngineError::not_running());
  }
  // A start or stop holding the lock is waited for, never failed fast.
  if (!locked) locked.emplace(engine_.shared()->lock());
  const auto& last_start = (*locked)->last_start;
  // A stopped engine's port may be anyone's by now.
  const bool running = (*locked)->state.kind == EngineState::Kind::Running;
  // Example: state Running with a last start on 9090 gives 9090; state Idle with an
  // api_port_hint() of 0 gives port 0, which is rejected below as NotRunning.
  const std::uint16_t port = running && last_start ? last_start->api_port : api_port_hint();
  // Released before returning, so the HTTP call that follows runs without the engine lock.
  locked.reset();
  if (port == 0) return std::unexpected(EngineError::not_running());
  return std::optional<std::uint16_t>(port);
}

std::expected<void, EngineError> EngineManager::set_mode(std::string_view mode) {
  log::info(kTarget, fmt::format("[EngineManager] set_mode: mode={}, 引擎={}", mode,
                                 engine_type_name(type_)));
  auto port = require_running();
  if (!port) return std::unexpected(port.error());
  // An empty port means a kind without a control API, and the mode request succeeds as a no-op.
  if (!*port) {
    log::info(kTarget, fmt::format("[xray] set_mode: {} (Xray 无 Clash API，不支持热切换模式)", mode));
    return {};
  }
  return clash_set_mode(**port, mode, type_);
}

std::expected<void, EngineError> EngineManager::select_node(std::string_view node) {
  log::info(kTarget, fmt::format("[EngineManager] select_node: engine={}, node={}",
                                 engine_type_name(type_), node));
  const auto started_at = context_->clocks.monotonic_now();
  // Both lambdas log the time since started_at, so every exit of select_node reports its duration.
  const auto failed = [&](const EngineError& error) {
    log::info(kTarget, fmt::format("[EngineManager] select_node 失败 node={}, 耗时={}ms: {}", node,
                                   elapsed_ms(started_at), to_string(error)));
    return std::unexpected(error);
  };
  const auto done = [&]() -> std::expected<void, EngineError> {
    log::info(kTarget, fmt::format("[EngineManager] select_node 完成 node={}, 耗时={}ms", node,
                                   elapsed_ms(started_at)));
    return {};
  };

  auto port = require_running();
  if (!port) return failed(port.error());
  if (!*port) {
    log::info(kTarget, fmt::format("[xray] select_node: {} (Xray 无 API，使用配置顺序)", node));
    return done();
  }
  // The main group name depends on the kind: "proxy" for SingBox, "PROXY" otherwise.
  const std::string_view main_group = type_ == EngineType::SingBox ? "proxy" : "PROXY";
  if (auto selected = clash_select_node(**port, main_group, node, type_); !selected) {
    return failed(selected.error());
  }
  // Groups that follow the main group's choice; a configuration without
  // them is normal.
  for (const std::string_view relay : {std::string_view("PROXY-UDP")}) {
    if (auto followed = clash_select_node(**port, relay, node, type_); followed) {
      log::info(kTarget, fmt::format("[clash-api] 中继组 {} 已跟随切到 {}", relay, node));
    } else {
      log::info(kTarget, fmt::format("[clash-api] 中继组 {} 未跟随（组或节点不存在属正常）: {}", relay,
                                     to_string(followed.error())));
    }
  }
  return done();
}

void EngineManager::run_campus_probe(std::span<const node::StandardNode> nodes, bool skip,
                                     const std::optional<std::vector<std::string>>& domains) {
  // skip maps to CacheOnly, which republishes the cached verdicts; otherwise a real probe runs.
  engine::run_campus_probe(nodes, skip ? CampusProbeMode::CacheOnly : CampusProbeMode::Probe,
                           domains);
}

std::expected<void, EngineError> EngineManager::stop() {
  const std::string_view name = engine_type_name(type_);
  log::info(kTarget, fmt::format("[EngineManager] stop: engine={}", name));
  const auto started_at = context_->clocks.monotonic_now();
  // The result of stop_engine_child is not checked, and stop returns success whatever happened.
  stop_engine_child(*context_, engine_.shared());
  // Cleared after the engine has stopped, and only by the manager that owns the process-wide TUN
  // flag.
  if (owns_tun_flag_) set_tun_mode_active(false);
  log::info(kTarget, fmt::format("[EngineManager] stop 完成 engine={}, 耗时={}ms", name,
                                 elapsed_ms(started_at)));
  return {};
}

}  // namespace quelt::engine
