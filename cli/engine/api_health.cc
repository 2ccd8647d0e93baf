/*
 * Judges who answers on the engine's control port, in two stages. First, judge_loopback_listener
 * checks the listener on the port against the launch records. Only when the listener is our engine
 * is the control API then asked for its version. engine_api_port prefers a live launch record's
 * port over the stored one, and live_engine_api_port chains the two steps into a port to talk to,
 * or none.
 */
#include "cli/engine/api_health.h"

#include <fmt/format.h>

#include "core/engine_entries.h"
#include "engine/clash_api.h"
#include "engine/controller_secret.h"
#include "engine/engine_launch_record.h"
#include "engine/ownership/engine_listener.h"
#include "platform/log.h"

namespace quelt::cli {
namespace {

constexpr std::string_view kTarget = "quelt_cli::commands";
constexpr std::uint64_t kVersionLimitMs = 1000;

std::string engine_dir(const std::filesystem::path& data_dir) {
  return engine_data_dir(data_dir.string(), node::EngineType::Mihomo);
}

}  // namespace

std::uint16_t engine_api_port(const std::filesystem::path& data_dir, std::uint16_t stored_port) {
  if (const auto launch =
          engine::live_engine_launch(engine_dir(data_dir), engine::this_run_record_owners())) {
    return launch->api_port;
  }
  return stored_port;
}

ControlPortAnswer check_control_port(const std::filesystem::path& data_dir, std::uint16_t port) {
  log::info(kTarget, fmt::format("[引擎] 健康检查: 检测API端口 127.0.0.1:{}", port));
  // Three of the four verdicts end the check without touching the control API; each logs its own
  // reason, but all of them map to NotOurEngine.
  switch (engine::judge_loopback_listener(port, engine_dir(data_dir).c_str(),
                                          engine::this_run_record_owners())) {
    case engine::ListenerVerdict::Nothing:
      log::warn(kTarget, fmt::format("[引擎] 健康检查失败: API端口{}无响应", port));
      return ControlPortAnswer::NotOurEngine;
    case engine::ListenerVerdict::OtherAccount:
      log::warn(kTarget, fmt::format("[引擎] 健康检查失败: API端口{}被其他账户的程序占用", port));
      return ControlPortAnswer::NotOurEngine;
    case engine::ListenerVerdict::SameAccount:
      log::warn(
          kTarget,
          fmt::format("[引擎] 健康检查失败: API端口{}被其他程序占用（不是本程序的引擎）", port));
      return ControlPortAnswer::NotOurEngine;
    case engine::ListenerVerdict::OurEngine:
      break;
  }
  // The secret is made known for this port and engine folder before the probe, so clash_api_alive
  // can present it.
  engine::know_controller_secret(port, engine_dir(data_dir));
  if (engine::clash_api_alive(port, kVersionLimitMs)) {
    log::info(kTarget, fmt::format("[引擎] 健康检查通过: API端口{}有响应", port));
    return ControlPortAnswer::OurEngine;
  }
  // The probe has just tried the secret its starter stored.
  if (engine::controller_secret_refused(port)) {
    log::warn(kTarget, fmt::format("[引擎] 健康检查失败: API端口{}的引擎拒绝了本进程的密钥"
                                   "（已被本账户的另一个 quelt-cli 重启）",
                                   port));
    return ControlPortAnswer::RefusesThisProcess;
  }
  log::warn(kTarget, fmt::format("[引擎] 健康检查失败: API端口{}的引擎未用本程序的密钥应答", port));
  return ControlPortAnswer::NotOurEngine;
}

bool api_health_check(const std::filesystem::path& data_dir, std::uint16_t port) {
  return check_control_port(data_dir, port) == ControlPortAnswer::OurEngine;
}

std::optional<std::uint16_t> live_engine_api_port(const std::filesystem::path& data_dir,
                                                  std::uint16_t stored_port) {
  const std::uint16_t port = engine_api_port(data_dir, stored_port);
  // A port taken from a live record is still probed, because a record alone does not show that the
  // engine answers.
  if (!api_health_check(data_dir, port)) return std::nullopt;
  return port;
}

}  // namespace quelt::cli
