// The standalone pre-proxy engine: start, restart and the hand-back from the
// main engine. Part of PreProxyManager.

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "engine/controller_secret.h"
#include "engine/engine_config.h"
#include "engine/tun_mode_flag.h"
#include "foundation/process_slots.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/net.h"
#include "resilience/pre_proxy_manager.h"

namespace quelt::resilience {
namespace {

constexpr std::string_view kTarget = "proxy_ffi::preproxy";
// Returned as the error text when no binary is set; restart_engine recognises this case through
// has_standalone_binary, not by the text.
constexpr std::string_view kNoBinary = "本端无独立前置代理二进制";

// These methods return plain strings, so CoreError values are rendered with to_string.
std::string lock_poisoned_error() {
  return to_string(CoreError::from_code("internal_lock_poisoned"));
}

// The detail goes to the error log only; callers always receive the fixed
// "config_generate_failed".
std::string config_generate_failed_error(std::string_view detail) {
  log::error(kTarget, fmt::format("[PreProxy] start_engine: 配置生成失败: {}", detail));
  return "config_generate_failed";
}

}  // namespace

std::optional<std::uint16_t> free_loopback_port() {
  // Binding port 0 with a backlog of 1 lets the kernel choose a free port; the listener closes on
  // return, leaving only the number.
  auto listener = net::Listener::bind(net::SocketAddress::loopback_v4(0), 1);
  if (!listener) return std::nullopt;
  return listener->local_address().port();
}

std::expected<void, std::string> PreProxyManager::start_engine() {
  // An engine already marked started is not launched twice; this counts as success.
  if (started_.load()) {
    log::debug(kTarget, "[PreProxy] start_engine: 引擎已在运行，跳过启动");
    return {};
  }
  std::vector<PreProxyNode> nodes;
  {
    auto config = config_.lock_plain();
    if (config_.poisoned()) return std::unexpected(lock_poisoned_error());
    // The nodes are copied so config_ is released before the long launch; configurations applied
    // meanwhile do not change this start.
    nodes = config->nodes;
  }
  if (nodes.empty()) {
    log::error(kTarget, "[PreProxy] start_engine: 无可用节点，无法启动");
    return std::unexpected(std::string("engine_preproxy_failed"));
  }
  // node_index itself stays: the next rotation counts on from it.
  const std::size_t index = std::min<std::size_t>(node_index_.load(), nodes.size() - 1);
  const PreProxyNode& active = nodes[index];
  log::info(kTarget,
            fmt::format("[PreProxy] start_engine: 准备启动, node_index={}/{}, "
                        "node_name={}, node_type={}, server={}:{}",
                        index, nodes.size(), active.name, active.type, active.server, active.port));
  std::optional<node::StandardNode> converted = to_standard_node(active);
  if (!converted) {
    log::error(kTarget, fmt::format("[PreProxy] 节点 {} 协议 {} 不受支持，前置代理无法启动",
                                    active.name, active.type));
    return std::unexpected(to_string(CoreError::internal(
        "engine_preproxy_failed", fmt::format("前置代理节点协议 {} 不受支持", active.type))));
  }
  return launch_standalone(active, *converted);
}

std::expected<void, std::string> PreProxyManager::launch_standalone(
    const PreProxyNode& active, const node::StandardNode& converted) {
  std::uint16_t port = 0;
  {
    auto standalone = standalone_port_.lock_plain();
    if (standalone_port_.poisoned()) return std::unexpected(lock_poisoned_error());
    port = *standalone;
  }
  std::string binary;
  {
    auto guard = binary_.lock_plain();
    if (binary_.poisoned()) return std::unexpected(lock_poisoned_error());
    binary = *guard;
  }
  // Both binary failures mark the hop degraded and publish, so get_proxy_url answers none and
  // callers go direct.
  if (binary.empty()) {
    degraded_.store(true);
    publish_current_url();
    return std::unexpected(std::string(kNoBinary));
  }
  if (!fs::is_executable_file(binary)) {
    degraded_.store(true);
    publish_current_url();
    return std::unexpected(to_string(CoreError::internal(
        "engine_binary_missing", fmt::format("前置代理二进制不存在,已 degrade: path={}", binary))));
  }
  std::filesystem::path data_dir;
  {
    auto guard = data_dir_.lock_plain();
    if (data_dir_.poisoned()) return std::unexpected(lock_poisoned_error());
    data_dir = std::filesystem::path(*guard) / "preproxy";
  }
  // A directory that cannot be made shows up as the engine's own failure.
  (void)fs::create_private_dirs(data_dir);

  config::GenerateOptions options = config::GenerateOptions::defaults();
  options.data_dir = data_dir.string();
  options.mixed_port = port;
  // No TUN, so the process-wide TUN state stays with the main engine; Global mode sends everything
  // reaching the mixed port through the one node.
  options.tun_pref = false;
  options.mode = config::ProxyMode::Global;
  log::info(kTarget,
            fmt::format("[PreProxy] start_engine: node={}, port={}, binary={}, data_dir={}",
                        active.name, port, binary, data_dir.string()));

  const node::StandardNode one_node[] = {converted};
  engine::EngineManager::run_campus_probe(one_node, engine::tun_mode_active(),
                                          std::vector<std::string>{converted.server});

  // A fresh control port is picked at each start, and the secret below is issued for that port.
  const std::optional<std::uint16_t> api_port = options_.pick_api_port();
  if (!api_port) return std::unexpected(config_generate_failed_error("no free loopback port"));
  options.api_port = *api_port;
  auto secret = engine::issue_controller_secret(data_dir, *api_port);
  if (!secret) {
    return std::unexpected(config_generate_failed_error(engine::to_string(secret.error())));
  }
  options.secret = std::move(secret->secret);

  std::string document;
  std::string_view ext;
  {
    auto engine = engine_.lock_plain();
    if (engine_.poisoned()) return std::unexpected(lock_poisoned_error());
    const engine::EngineType type = (*engine)->engine_type();
    auto generated = engine::generate_config_for_type(type, one_node, options);
    if (!generated) {
      return std::unexpected(config_generate_failed_error(engine::to_string(generated.error())));
    }
    document = std::move(*generated);
    // Mihomo gets a .yaml file and every other engine type a .json file, matching the document
    // just generated.
    ext = type == engine::EngineType::Mihomo ? "yaml" : "json";
    log::debug(kTarget, fmt::format("[PreProxy] start_engine: 配置已生成, ext={}, config_len={}",
                                    ext, document.size()));
  }
  const std::filesystem::path config_path = data_dir / fmt::format("preproxy_config.{}", ext);
  log::info(kTarget, fmt::format("[PreProxy] start_engine: 正在启动引擎, config_path={}",
                                 config_path.string()));
  const engine::EngineStartParams params{.config_content = std::move(document),
                                         .binary = binary,
                                         .data_dir = data_dir,
                                         .config_path = config_path,
                                         .gid = std::nullopt,
                                         .api_port = *api_port,
                                         .mixed_port = port,
                                         .tun = false};
  {
    auto engine = engine_.lock_plain();
    if (engine_.poisoned()) return std::unexpected(lock_poisoned_error());
    // The main engine took the hop over while this start was prepared.
    if (integrated_.load()) {
      log::info(kTarget, "[PreProxy] start_engine: 已进入集成模式，跳过独立引擎启动");
      return {};
    }
    if (auto launched = (*engine)->start(params); !launched) {
      const std::string reason = engine::to_string(launched.error());
      // Matched by text: a concurrent start got there first and left the engine running, so this
      // start also succeeds.
      if (reason.find("already running") != std::string::npos) {
        log::info(kTarget, "[PreProxy] start_engine: 并发重入(引擎已 Running),幂等处理为成功");
      } else {
        log::error(kTarget, fmt::format("[PreProxy] start_engine: 引擎启动失败: {}", reason));
        return std::unexpected(std::string("engine_preproxy_failed"));
      }
    }
  }
  log::info(kTarget, fmt::format("[PreProxy] start_engine: 等待引擎隧道就绪 ({}s)...",
                                 options_.tunnel_ready_wait.count() / 1000));
  std::this_thread::sleep_for(options_.tunnel_ready_wait);
  if (integrated_.load()) {
    // The integration finds the engine running and stops it.
    log::info(kTarget, "[PreProxy] start_engine: 就绪等待期间已进入集成模式，独立引擎交由集成流程");
    return {};
  }
  // Only a start that survived the wait marks the hop up, clears the degraded mark and the failure
  // count, and publishes its URL.
  started_.store(true);
  degraded_.store(false);
  fail_count_.store(0);
  publish_current_url();
  log::info(kTarget, fmt::format("[PreProxy] ✅ start_engine: 前置代理引擎启动成功, port={}", port));
  return {};
}

std::expected<void, std::string> PreProxyManager::restart_engine() {
  log::info(kTarget, fmt::format("[PreProxy] restart_engine: 开始重启引擎（目标节点索引={}）",
                                 node_index_.load()));
  {
    auto engine = lock_recover(engine_, "engine");
    if (auto stopped = (*engine)->stop(); !stopped) {
      // Starting anyway would leak the old process.
      log::error(kTarget,
                 fmt::format("[PreProxy] restart_engine: stop 失败: {}, 放弃重启避免 leak 旧进程",
                             engine::to_string(stopped.error())));
      return std::unexpected(std::string("engine_preproxy_failed"));
    }
  }
  // Cleared only after a successful stop, so start_engine does not return early believing the old
  // engine still serves.
  started_.store(false);
  auto started = start_engine();
  if (started) {
    log::info(kTarget, "[PreProxy] restart_engine: ✅ 引擎重启成功");
    return started;
  }
  const std::string& failure = started.error();
  // A missing binary is expected on installations that serve integrated only, so it is a warning;
  // any other failure is an error.
  if (!has_standalone_binary() || failure.find("engine_binary_missing") != std::string::npos) {
    log::warn(
        kTarget,
        fmt::format(
            "[PreProxy] restart_engine: 前置代理二进制不可用（仅集成模式 / 未部署），本轮跳过: {}",
            failure));
  } else {
    log::error(kTarget, fmt::format("[PreProxy] restart_engine: ❌ 引擎重启失败: {}", failure));
  }
  return started;
}

void PreProxyManager::switch_to_standalone() {
  // Both flags are cleared first, so start_engine neither returns early on started_ nor skips its
  // launch as integrated.
  integrated_.store(false);
  started_.store(false);
  // Without a binary no start is tried: the hop is degraded at once and the slot reads none until
  // the main engine takes over again.
  if (!has_standalone_binary()) {
    degraded_.store(true);
    publish_current_url();
    log::info(kTarget, "[PreProxy] 本端无独立前置代理二进制，主引擎停止期间前置代理不可用");
    return;
  }
  log::info(kTarget, "[PreProxy] 切换为独立模式，重启独立前置代理引擎...");
  if (auto started = start_engine(); !started) {
    log::warn(kTarget, fmt::format("[PreProxy] ⚠️ 独立前置代理引擎重启失败: {}",
                                   started.error()));
  } else {
    log::info(kTarget, "[PreProxy] ✅ 独立前置代理引擎已重新启动");
  }
}

}  // namespace quelt::resilience
