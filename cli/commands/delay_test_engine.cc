/*
 * Finds the engine a delay test measures through. delay_test_engine first asks the stored control
 * port who answers; only when no engine of ours answers does it look for the binary, seed the core
 * with the cached nodes and that binary, and have it start a standby engine. The other two
 * functions serve callers after a test: one tells the user of a refusing engine, the other says
 * whether the engine is gone.
 */
#include "cli/commands/delay_test_engine.h"

#include <fmt/format.h>

#include <string_view>

#include "cli/cli_config.h"
#include "cli/engine/api_health.h"
#include "cli/engine/engine_hint.h"
#include "cli/engine/engine_process.h"
#include "cli/error_messages.h"
#include "cli/failure_lines.h"
#include "cli/terminal/console_output.h"
#include "core/cached_nodes_seed.h"
#include "core/engine_entries.h"
#include "engine/engine_launch_record.h"
#include "platform/log.h"

namespace quelt::cli {
namespace {

constexpr std::string_view kTarget = "quelt_cli::commands";

}  // namespace

std::expected<DelayTestEngine, NoTestEngine> delay_test_engine(QueltCore& core,
                                                               const std::string& data_dir,
                                                               const CliConfig& config,
                                                               const EngineBinarySearch& search) {
  const std::uint16_t running = engine_api_port(data_dir, config.api_port);
  switch (check_control_port(data_dir, running)) {
    case ControlPortAnswer::OurEngine:
      // started_here stays false, so the caller leaves this engine running.
      return DelayTestEngine{.api_port = running};
    case ControlPortAnswer::RefusesThisProcess:
      say_engine_restarted_elsewhere();
      return std::unexpected(NoTestEngine::RestartedElsewhere);
    case ControlPortAnswer::NotOurEngine:
      break;
  }
  const auto binary = configured_engine_binary(data_dir, search);
  if (!binary) {
    log::warn(kTarget, fmt::format("[测速] 待机引擎启动失败: 找不到 {} 二进制文件", kEngineName));
    print_err(engine_missing_hint(config.binary_path, data_dir, search));
    return std::unexpected(NoTestEngine::Missing);
  }
  // A core that fetched and started nothing in this process builds its
  // standby engine from the front end's cache, not from the single node of
  // one test.
  seed_last_nodes_json(core, config.nodes_json.value_or(""));
  seed_engine_binary(core, binary->string());
  auto standby = ensure_standby_for_cached_nodes(core);
  if (standby) return DelayTestEngine{.api_port = *standby, .started_here = true};
  log::warn(kTarget,
            fmt::format("[测速] 待机引擎启动失败: {}", user_message_for_error(standby.error())));
  print_engine_start_failure("    ❌ ", standby.error());
  return std::unexpected(NoTestEngine::StartFailed);
}

void say_engine_restarted_elsewhere() {
  log::warn(kTarget, "[测速] 引擎已被本账户的另一个 quelt-cli 重启，本进程的密钥被拒，测速停止");
  print_err(kEngineRestartedElsewhere);
}

bool delay_test_engine_gone(QueltCore& core, const std::string& data_dir) {
  // An engine run by the core means not gone; otherwise the launch records of the Mihomo data
  // directory decide, counting only launches owned by this run's owners.
  if (core_engine_running(core)) return false;
  return !engine::live_engine_launch(engine_data_dir(data_dir, node::EngineType::Mihomo),
                                     engine::this_run_record_owners());
}

}  // namespace quelt::cli
