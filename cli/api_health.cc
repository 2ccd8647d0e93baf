#include "cli/api_health.h"

#include <fmt/format.h>

#include "cli/marker_probe.h"
#include "platform/log.h"

namespace quelt::cli {
namespace {

constexpr std::string_view kTarget = "quelt_cli::commands";
constexpr int kConnectLimitMs = 200;

}  // namespace

bool api_health_check(std::uint16_t port) {
  log::info(kTarget, fmt::format("[引擎] 健康检查: 检测API端口 127.0.0.1:{}", port));
  if (!port_accepts_connections(port, kConnectLimitMs)) {
    log::warn(kTarget, fmt::format("[引擎] 健康检查失败: API端口{}无响应", port));
    return false;
  }
  log::info(kTarget, fmt::format("[引擎] 健康检查通过: API端口{}有响应", port));
  return true;
}

}  // namespace quelt::cli
