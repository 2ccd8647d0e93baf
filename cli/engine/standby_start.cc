/*
 * Starts the standby engine, or finds there is nothing to do. It loads the settings and succeeds
 * at once if an engine already answers on the stored control port, the node list is missing or
 * empty, or no binary is found. Otherwise it starts the engine through engine_start_entry with TUN
 * off. It then probes the control port the session reports, and only once that port answers does
 * it save the binary path into a freshly loaded copy of the settings.
 */
#include "cli/engine/standby_start.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <optional>

#include "cli/cli_config.h"
#include "cli/engine/api_health.h"
#include "cli/engine/engine_process.h"
#include "cli/failure_lines.h"
#include "cli/terminal/console_output.h"
#include "core/engine_entries.h"
#include "core/quelt_core.h"
#include "foundation/named_lock.h"
#include "platform/fs.h"
#include "platform/log.h"

namespace quelt::cli {
namespace {

constexpr std::string_view kTarget = "quelt_cli::commands";

// With 20 probes 500 ms apart, the wait is 20 × 500 ms = 10 s, which matches the timeout warning
// logged below.
constexpr std::chrono::milliseconds kStandbyProbePause{500};
constexpr int kStandbyProbes = 20;

// The control port the started engine really listens on: the start moves a
// port someone else holds.
std::uint16_t started_api_port(QueltCore& core) {
  return lock_recover(core.session, "session")->api_port;
}

}  // namespace

std::expected<void, CoreError> start_cli_standby_engine(QueltCore& core,
                                                        const std::string& data_dir,
                                                        const EngineStopOptions& options) {
  const CliConfig config = CliConfig::load(data_dir);
  if (const auto running = live_engine_api_port(data_dir, config.api_port)) {
    log::debug(kTarget, fmt::format("[standby] 引擎已在跑（API:{}）", *running));
    return {};
  }
  // A missing or empty node list counts as nothing to start: it succeeds without printing
  // anything.
  if (!config.nodes_json || config.nodes_json->empty()) return {};
  const auto binary = configured_engine_binary(data_dir, options.search);
  if (!binary) {
    log::warn(kTarget, "[standby] 找不到引擎二进制，跳过");
    return {};
  }

  print_out("  启动引擎...\n");
  // Only the stored ports are passed. The engine may move the control port, so the port is read
  // back from the session afterwards.
  auto started = engine_start_entry(core, {.nodes_json = *config.nodes_json,
                                           .binary_path = binary->string(),
                                           .mixed_port = config.port,
                                           .api_port = config.api_port,
                                           .tun = false});
  if (!started) {
    log::warn(kTarget, fmt::format("[standby] engine_start 失败: {}", to_string(started.error())));
    print_engine_start_failure("  ❌ ", started.error());
    // The error is printed before it is returned, so callers must not print it again.
    return std::unexpected(std::move(started.error()));
  }
  // Probing config.api_port here would miss an engine whose control port the start moved
  // elsewhere.
  const std::uint16_t api_port = started_api_port(core);
  for (int probe = 0; probe < kStandbyProbes; ++probe) {
    // The pause comes before each probe, so the first health check runs 500 ms after the start. A
    // failed probe just waits for the next one.
    options.sleep(kStandbyProbePause);
    if (!api_health_check(data_dir, api_port)) continue;
    log::info(kTarget, fmt::format("[standby] 引擎就绪（API:{}）", api_port));
    // The store is reloaded rather than reusing `config`, so the save changes only binary_path and
    // does not write back the copy read before the start.
    CliConfig fresh = CliConfig::load(data_dir);
    fresh.binary_path = binary->string();
    static_cast<void>(fresh.save(data_dir));  // a failure is logged by the store
    return {};
  }
  // The timeout still succeeds. The engine is left running and its path is not stored.
  log::warn(kTarget, "[standby] 引擎启动超时（10s）");
  return {};
}

}  // namespace quelt::cli
