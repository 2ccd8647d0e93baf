#include "cli/commands/connect_command.h"

#include <errno.h>  // program_invocation_name
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "cli/cached_nodes.h"
#include "cli/cli_config.h"
#include "cli/commands/connect_choices.h"
#include "cli/commands/current_node_health.h"
#include "cli/commands/delay_test_engine.h"
#include "cli/commands/node_brief.h"
#include "cli/ctrl_c_handler.h"
#include "cli/engine/api_health.h"
#include "cli/engine/core_engine_stop.h"
#include "cli/engine/engine_hint.h"
#include "cli/engine/launch_paths.h"
#include "cli/error_messages.h"
#include "cli/exit_handling.h"
#include "cli/failure_lines.h"
#include "cli/shell/marker_failure_advice.h"
#include "cli/shell/proxy_hints.h"
#include "cli/shell/proxy_marker.h"
#include "cli/terminal/console_output.h"
#include "core/cli_support.h"
#include "core/engine_binary_search.h"
#include "core/engine_entries.h"
#include "core/health/node_delay.h"
#include "core/health/node_json_supported_by_engine.h"
#include "core/quelt_core.h"
#include "engine/controller_secret.h"
#include "foundation/named_lock.h"
#include "platform/log.h"

namespace quelt::cli {
namespace {

constexpr std::string_view kTarget = "quelt_cli::commands";

constexpr std::chrono::milliseconds kAfterResidualStop{300};
constexpr std::chrono::milliseconds kControlApiPoll{500};
// Probes after the first one: about 30 s in all.
constexpr int kControlApiRetries = 60;

constexpr std::string_view on_off(bool on) { return on ? "开启" : "关闭"; }
std::string running_program_name() {
  char name[kPathCapacity];
  program_name_of(program_invocation_name, name);
  return name;
}

// One connect: what it read at the start and what the user chose.
struct Connect {
  QueltCore& core;
  const std::string& data_dir;
  const ConnectOptions& options;
  CliConfig config;
  node::EngineType engine;
  std::vector<json::Value> nodes{};     // every cached node, in order
  std::vector<json::Value> runnable{};  // the ones the engine kind can run
  std::string binary_path{};
  ConnectChoices choices{};
  std::string node_name{};
  // Where the engine listens: the stored ports until a start had to move a
  // taken one elsewhere.
  std::uint16_t mixed_port = config.port;
  std::uint16_t api_port = config.api_port;
};

// The cached nodes, or none after telling why there are none.
std::optional<std::vector<json::Value>> cached_nodes(const CliConfig& config) {
  if (!config.nodes_json) {
    log::error(kTarget, "[引擎] 连接失败: 无缓存节点");
    print_err("  ❌ 没有缓存的节点，请先登录或刷新订阅\n");
    return std::nullopt;
  }
  auto nodes = parse_cached_nodes(*config.nodes_json);
  if (!nodes) {
    log::error(kTarget, fmt::format("[引擎] 连接失败: 节点数据解析错误: {}", nodes.error()));
    print_err(fmt::format("  ❌ 节点数据损坏: {}\n", nodes.error()));
    return std::nullopt;
  }
  if (nodes->empty()) {
    log::error(kTarget, "[引擎] 连接失败: 节点列表为空");
    print_err("  ❌ 节点列表为空\n");
    return std::nullopt;
  }
  log::info(kTarget, fmt::format("[引擎] 节点列表已加载: {}个节点", nodes->size()));
  return std::move(*nodes);
}

// Keeps the runnable nodes; false (after telling why) when none is.
bool keep_runnable_nodes(Connect& c) {
  for (const json::Value& node : c.nodes) {
    if (node_json_supported_by_engine(c.engine, node)) c.runnable.push_back(node);
  }
  if (c.runnable.empty()) {
    log::error(kTarget, "[引擎] 连接失败: 所有节点协议均不受当前引擎支持");
    print_err(fmt::format("  ❌ 所有节点的协议均不受当前引擎（{}）支持\n", kEngineName));
    return false;
  }
  if (c.runnable.size() < c.nodes.size()) {
    log::info(kTarget, fmt::format("[引擎] {} 个节点协议不受当前引擎支持，已从自动选优候选剔除",
                                   c.nodes.size() - c.runnable.size()));
  }
  return true;
}

// The binary the one engine search finds; false (after telling where to
// put one) when there is none.
bool choose_engine_binary(Connect& c) {
  log::info(kTarget, "[引擎] 正在查找引擎二进制");
  if (auto found = find_engine_binary(c.config.binary_path, c.data_dir, c.options.engine.search)) {
    c.binary_path = found->string();
  } else {
    print_err(engine_missing_hint(c.config.binary_path, c.data_dir, c.options.engine.search));
  }
  if (c.binary_path.empty()) {
    log::error(kTarget, fmt::format("[引擎] 连接失败: 找不到 {} 二进制文件", kEngineName));
    return false;
  }
  log::info(kTarget, fmt::format("[引擎] 引擎二进制已找到: {}", c.binary_path));
  return true;
}

// Whether the engine kind runs the picked node; if not, says why.
bool accept_picked_node(const Connect& c, std::size_t index) {
  const json::Value& node = c.nodes[index];
  if (node_json_supported_by_engine(c.engine, node)) return true;
  const json::Value* protocol = json::member(node, "protocol");
  const json::Value* type = protocol != nullptr ? json::member(*protocol, "type") : nullptr;
  const std::string type_text =
      type != nullptr && type->is_string() ? type->get<std::string>() : "";
  const std::string reason =
      protocol_unsupported_by_engine(c.engine, type_text) ? type_text : "VLESS Encryption";
  const std::string message = error_message_for_code("config_protocol_unsupported", {reason})
                                  .value_or(fmt::format("不支持的协议: {}", reason));
  print_err(fmt::format("  ❌ {}（当前引擎 {}）\n", printable_text(message), kEngineName));
  return false;
}

// The lists; false when the user ended the command in one of them.
bool ask_choices(Connect& c) {
  std::vector<std::string> labels;
  labels.reserve(c.nodes.size());
  for (const json::Value& node : c.nodes) {
    std::string label = node_display_name(node);
    if (!node_json_supported_by_engine(c.engine, node)) label += " [协议不受当前引擎支持]";
    labels.push_back(std::move(label));
  }
  auto terminal = c.options.open_terminal();
  if (!terminal) return false;
  auto choices = ask_connect_choices(
      *terminal, labels, [&c](std::size_t index) { return accept_picked_node(c, index); });
  if (!choices) return false;
  c.choices = std::move(*choices);
  return true;
}

// Names the binary that could not be started for the delay test.
void print_engine_line(const Connect& c) {
  print_err(fmt::format("     引擎: {}\n", c.binary_path));
}

// Tests the runnable nodes one after another through the delay tests'
// engine; the delays measured, or none when no engine could be had (the
// user has read why). A node is "超时" only when its test ran. A test that
// found no control API while the engine still runs times out like any
// other; one after which the engine is gone ends the tests, since the next
// one would only start the same engine again, and when no node was tested
// by then, there is nothing to choose from. An engine that refuses this
// process (another quelt-cli restarted it) ends the tests with what was
// measured before, said in one line: its refusals are no timeouts, and the
// pick falls back to the first connectable node as after timeouts.
std::optional<std::vector<MeasuredDelay>> measure_runnable_nodes(Connect& c) {
  print_out("\n  ⏱️  测速中...\n");
  const CliConfig fresh = CliConfig::load(c.data_dir);
  const auto engine = delay_test_engine(c.core, c.data_dir, fresh, c.options.engine.search);
  std::vector<MeasuredDelay> measured;
  if (!engine) {
    if (engine.error() == NoTestEngine::RestartedElsewhere) return measured;
    print_engine_line(c);
    return std::nullopt;
  }
  bool any_tested = false;
  for (const json::Value& node : c.runnable) {
    const std::string name = node_display_name(node);
    NodeDelayOutcome outcome =
        test_node_delay(c.core, json::dump(node), engine->api_port, DelayTestSwitch::Enabled);
    if (outcome.reason == NodeDelayReason::NoControlApi) {
      if (delay_test_engine_gone(c.core, c.data_dir)) {
        log::warn(kTarget, fmt::format("[测速] 节点 {} 测速时引擎已不可用，停止测速", name));
        if (any_tested) break;
        print_engine_start_failure("    ❌ ", CoreError::from_code("engine_not_running"));
        print_engine_line(c);
        return std::nullopt;
      }
      log::warn(kTarget,
                fmt::format("[测速] 节点 {} 测速时引擎无应答（引擎仍在运行），记为超时", name));
      outcome.reason = NodeDelayReason::ProbeFailed;
    }
    if (!outcome.delay_ms && engine::controller_secret_refused(engine->api_port)) {
      say_engine_restarted_elsewhere();
      break;
    }
    if (outcome.delay_ms) {
      print_out(fmt::format("    {} → {}ms\n", printable_text(name), *outcome.delay_ms));
      measured.push_back({.name = name, .delay_ms = *outcome.delay_ms});
    } else if (outcome.reason == NodeDelayReason::ProbeFailed) {
      print_out(fmt::format("    {} → 超时\n", printable_text(name)));
    }
    any_tested = any_tested || outcome.delay_ms || outcome.reason == NodeDelayReason::ProbeFailed;
  }
  return measured;
}

// The fastest connectable runnable node by a delay test of each, or the
// first connectable one when delay tests are off or no node was measured;
// "unknown" when there is none. None when the delay test could not start
// an engine (the user has read why).
std::optional<std::string> automatic_node(Connect& c, const AppSettings& settings) {
  if (!settings.delay_test.enabled) {
    const std::string name =
        pick_connectable_node(node_brief_fields(c.runnable, std::nullopt), std::nullopt)
            .value_or(std::string(kUnknownNodeName));
    log::info(
        kTarget,
        fmt::format("[测速] OSS delayTest.enabled=false → 自动选择改为首个可连接节点: {}", name));
    print_out(fmt::format(
        "\n  ℹ️  批量测速已被服务端禁用，改用首个可连接节点: {}\n",
        printable_text(name)));
    return name;
  }
  const auto measured = measure_runnable_nodes(c);
  if (!measured) return std::nullopt;
  const std::string name =
      pick_connectable_node(node_brief_fields(c.runnable, *measured), std::nullopt)
          .value_or(std::string(kUnknownNodeName));
  const auto record = std::find_if(measured->begin(), measured->end(),
                                   [&name](const MeasuredDelay& m) { return m.name == name; });
  print_out(record != measured->end()
                ? fmt::format("  最快: {} ({}ms)\n", printable_text(name), record->delay_ms)
                : fmt::format("  ⚠️ 所有节点超时，使用首个可连接节点: {}\n",
                              printable_text(name)));
  return name;
}

void announce_start(const Connect& c) {
  log::info(kTarget, fmt::format("[引擎] 启动参数: 节点={}, 端口={}, API端口={}, TUN={}, 模式={}",
                                 c.node_name, c.config.port, c.config.api_port,
                                 on_off(c.choices.tun), c.choices.mode));
  print_out(fmt::format(
      "\n  启动引擎...\n    引擎: {}\n    端口: {}\n    TUN: {}\n    模式: {}\n    节点: {}\n",
      c.binary_path, c.config.port, on_off(c.choices.tun), c.choices.mode,
      printable_text(c.node_name)));
}

// Stops an engine left from an earlier run; false (after telling why) when
// its process survives, since the connect would reach the old engine.
bool stop_residual_engine(Connect& c) {
  if (auto stopped = engine_stop_entry(c.core); !stopped) {
    log::warn(kTarget, fmt::format("[引擎] 连接前 engine_stop 报错（以 kill 验证为准）: {}",
                                   to_string(stopped.error())));
  }
  if (auto gone = stop_background_engine(c.data_dir, c.options.engine); !gone) {
    const std::string& command = gone.error().manual_kill_command;
    log::error(kTarget, fmt::format("[引擎] 连接前清理残留引擎失败: {}", command));
    print_err("  ❌ 残留的引擎进程无法停止，本次连接已终止（继续会连到旧引擎）\n");
    print_err(fmt::format("     请手动执行: {}\n", command));
    cleanup_standby_engine(c.core);
    return false;
  }
  c.options.engine.sleep(kAfterResidualStop);
  return true;
}

// The start summary named the stored ports; where the start had to move
// one off a port another program holds, the user reads where the engine
// listens instead.
void print_moved_ports(const Connect& c) {
  if (c.mixed_port != c.config.port) {
    print_out(fmt::format("  ⚠️  端口 {} 已被占用，代理端口改为 {}\n",
                          c.config.port, c.mixed_port));
  }
  if (c.api_port != c.config.api_port) {
    print_out(fmt::format("  ⚠️  API 端口 {} 已被占用，改为 {}\n", c.config.api_port,
                          c.api_port));
  }
}

bool start_engine(Connect& c) {
  auto started = engine_start_entry(c.core, {.nodes_json = *c.config.nodes_json,
                                             .binary_path = c.binary_path,
                                             .mixed_port = c.config.port,
                                             .api_port = c.config.api_port,
                                             .tun = c.choices.tun});
  if (!started) {
    log::error(kTarget, fmt::format("[引擎] 启动失败: 节点={}, 端口={}, 错误={}", c.node_name,
                                    c.config.port, to_string(started.error())));
    print_engine_start_failure("  ❌ ", started.error());
    cleanup_standby_engine(c.core);
    remove_proxy_marker(c.data_dir);
    return false;
  }
  {
    // The start moves a port someone else holds; the session has the ones
    // it really used.
    const auto session = lock_recover(c.core.session, "session");
    c.mixed_port = session->mixed_port;
    c.api_port = session->api_port;
  }
  log::info(kTarget, fmt::format("[引擎] 启动成功: 节点={}, 端口={}, 模式={}", c.node_name,
                                 c.mixed_port, c.choices.mode));
  print_out("  ✅ 引擎启动成功\n");
  print_moved_ports(c);
  return true;
}

void roll_back(Connect& c) {
  FacadeEngineStop core_stop(c.core);
  rollback_engine_stop(core_stop, c.data_dir, c.options.engine);
}

// Waits for the control API (an engine kind without one has nothing to
// wait for); rolls the start back when it stays silent.
bool wait_for_control_api(Connect& c) {
  if (c.engine == node::EngineType::Xray) return true;
  for (int retry = 0; !api_health_check(c.data_dir, c.api_port); ++retry) {
    if (retry == kControlApiRetries) {
      hold_if_interrupted();
      log::error(kTarget, "[引擎] Clash API 30s 未就绪，判定连接失败");
      print_err("  ❌ 引擎 API 未就绪，连接失败\n");
      roll_back(c);
      return false;
    }
    c.options.engine.sleep(kControlApiPoll);
  }
  return true;
}

// Applies the chosen mode unless the core already has it; rolls the start
// back when the engine refuses, so it never runs in another mode.
bool apply_mode(Connect& c) {
  const std::string& mode = c.choices.mode;
  if (current_proxy_mode(c.core) == mode) return true;
  log::info(kTarget, fmt::format("[引擎] 设置代理模式: {}", mode));
  auto set = engine_set_mode(c.core, mode);
  if (!set) {
    // Ctrl+C's clean-up may have ended the engine under the request.
    hold_if_interrupted();
    log::error(kTarget, fmt::format("[引擎] 设置代理模式失败: 模式={}, 错误={}", mode,
                                    to_string(set.error())));
    print_err(core_failure_text("  ❌ ", "设置代理模式失败", set.error()));
    print_err("     为避免引擎跑在错误的代理模式，本次连接已终止\n");
    roll_back(c);
    return false;
  }
  return true;
}

// What the engine's taking of the node (or its refusal, which leaves it
// on its default) is told as.
void report_node(const Connect& c, const std::expected<void, CoreError>& selected) {
  if (!selected) {
    print_err(core_failure_text("  ⚠️ ", "节点选择失败", selected.error()));
    print_err("     引擎已回落到默认节点，可稍后在「切换节点」里重选\n");
    return;
  }
  print_out(fmt::format("  ✅ 已选择: {}\n", printable_text(c.node_name)));
}

// The store records the connection; why it could not.
std::expected<void, std::string> record_connection(const Connect& c, bool node_applied) {
  log::info(kTarget, fmt::format("[引擎] 保存连接配置: 节点={}, 生效={}, 二进制={}, TUN={}",
                                 c.node_name, node_applied, c.binary_path, c.choices.tun));
  CliConfig fresh = CliConfig::load(c.data_dir);
  fresh.selected_node = node_applied ? std::optional(c.node_name) : std::nullopt;
  fresh.binary_path = c.binary_path;
  fresh.connected = true;
  fresh.tun_enabled = c.choices.tun;
  // Later runs reach the engine through the stored ports.
  fresh.port = c.mixed_port;
  fresh.api_port = c.api_port;
  if (auto saved = fresh.save(c.data_dir); !saved) {
    log::error(kTarget, fmt::format("[引擎] 连接配置保存失败: {}", saved.error().text()));
    return std::unexpected(saved.error().text());
  }
  log::info(kTarget, "[引擎] 配置已保存, 连接完成");
  return {};
}

// The marker the shell wrapper exports the proxy from, written (none in
// TUN mode: removed); why it could not be written.
std::optional<std::string> write_marker(const Connect& c) {
  if (c.choices.tun) {
    remove_proxy_marker(c.data_dir);
    return std::nullopt;
  }
  if (auto written = write_proxy_marker(c.data_dir, c.mixed_port); !written) {
    return written.error().text();
  }
  return std::nullopt;
}

// What the commit of a connection did.
struct Committed {
  std::optional<std::string> store_failure{};   // why the store could not take it
  std::optional<std::string> marker_failure{};  // why the marker could not be written
};

// The connection recorded in the store, then its marker: under the engine
// spawn gate, which Ctrl+C's clean-up shuts before it reads the store. So
// the two agree: a commit made first finds the clean-up keeping its engine;
// once the clean-up has begun (it ends this start's engine), nothing is
// committed and the connect says nothing more. The store goes before the
// marker, so that no marker is left for a connection recorded nowhere.
std::optional<Committed> commit_connection(const Connect& c, bool node_applied) {
  Committed committed;
  const CtrlCTakenElsewhere ctrl_c_heard_meanwhile;
  const bool ran = c.core.engine_context()->spawn_gate->run_unless_shut([&] {
    if (auto recorded = record_connection(c, node_applied); !recorded) {
      committed.store_failure = std::move(recorded.error());
      return;
    }
    committed.marker_failure = write_marker(c);
  });
  if (ran) return committed;
  log::info(kTarget, "[引擎] 程序正在退出，连接不再记录");
  hold_if_interrupted();
  return std::nullopt;
}

// A connection the store does not record would carry traffic unseen: the
// next start would show it off and end it at its exit. It is undone
// instead.
void roll_back_unrecorded(Connect& c, const std::string& failure) {
  print_err(fmt::format("  ❌ 连接状态保存失败: {}\n", failure));
  print_err("     连接无法记录，本次连接已终止\n");
  roll_back(c);
}

void print_hint(const Connect& c) {
  const std::string program_name =
      c.options.program_name.empty() ? running_program_name() : c.options.program_name;
  print_out(connected_hint_text(
      c.mixed_port, c.choices.tun ? ProxyMode::Tun : ProxyMode::SystemProxy, program_name));
}

// How to use the proxy, or, where the marker could not be written, the
// exports to type instead: the recorded connection still carries traffic.
void publish_proxy(const Connect& c, const std::optional<std::string>& marker_failure) {
  if (marker_failure) {
    log::error(kTarget, fmt::format("[引擎] proxy marker 写入失败: {}", *marker_failure));
    print_marker_failure_advice(c.mixed_port, *marker_failure);
    return;
  }
  print_hint(c);
}

}  // namespace

bool cmd_connect(QueltCore& core, const std::string& data_dir, const AppSettings& settings) {
  return cmd_connect(core, data_dir, settings, ConnectOptions{});
}

bool cmd_connect(QueltCore& core, const std::string& data_dir, const AppSettings& settings,
                 const ConnectOptions& options) {
  log::info(kTarget, "[引擎] 连接开始");
  Connect c{.core = core,
            .data_dir = data_dir,
            .options = options,
            .config = CliConfig::load(data_dir),
            .engine = core.read_engine()->engine_type()};
  auto nodes = cached_nodes(c.config);
  if (!nodes) return false;
  c.nodes = std::move(*nodes);
  if (!keep_runnable_nodes(c) || !choose_engine_binary(c) || !ask_choices(c)) return false;
  if (c.choices.node) {
    c.node_name = node_display_name(c.nodes[*c.choices.node]);
  } else if (auto automatic = automatic_node(c, settings)) {
    c.node_name = std::move(*automatic);
  } else {
    log::error(kTarget, "[引擎] 连接失败: 测速引擎启动失败");
    return false;
  }
  announce_start(c);
  if (!stop_residual_engine(c) || !start_engine(c) || !wait_for_control_api(c) || !apply_mode(c)) {
    return false;
  }
  const auto selected = select_node_entry(c.core, c.node_name);
  const auto committed = commit_connection(c, selected.has_value());
  if (!committed) return false;
  report_node(c, selected);
  if (committed->store_failure) {
    roll_back_unrecorded(c, *committed->store_failure);
    return false;
  }
  publish_proxy(c, committed->marker_failure);
  check_current_node_health(core, data_dir, options.engine.sleep);
  return true;
}

}  // namespace quelt::cli
