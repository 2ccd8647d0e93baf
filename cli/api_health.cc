#include "cli/api_health.h"

#include <fmt/format.h>

#include <chrono>

#include "platform/log.h"
#include "platform/net.h"

namespace quelt::cli {
namespace {

constexpr std::string_view kTarget = "quelt_cli::commands";
// Caps how long a silent port can stall the caller.
constexpr auto kConnectLimit = std::chrono::milliseconds(200);

}  // namespace

bool api_health_check(std::uint16_t port) {
  log::info(kTarget, fmt::format("[引擎] 健康检查: 检测API端口 127.0.0.1:{}", port));
  if (!net::connect(net::SocketAddress::loopback_v4(port), kConnectLimit)) {
    log::warn(kTarget, fmt::format("[引擎] 健康检查失败: API端口{}无响应", port));
    return false;
  }
  log::info(kTarget, fmt::format("[引擎] 健康检查通过: API端口{}有响应", port));
  return true;
}

}  // namespace quelt::cli
