/*
 * Probes local TCP ports by really binding sockets. find_available_port walks upward from a start
 * port, binding listeners on 127.0.0.1. port_probe tries two loopback and two wildcard addresses:
 * EADDRINUSE means the port is taken, and any other bind failure defers to lsof's listener output.
 * That lsof call goes through lsof_listen_output from stale_engines, and the caller's EngineTools
 * decides how lsof is run.
 */
#include "engine/port_search.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "engine/engine_tools.h"
#include "engine/stale_engines.h"
#include "platform/log.h"
#include "platform/net.h"

namespace quelt::engine {
namespace {

constexpr std::string_view kBridgeTarget = "proxy_engine::http_bridge";
constexpr std::string_view kAdapterTarget = "proxy_engine::adapter_common";
constexpr int kProbeBacklog = 128;
constexpr std::uint32_t kHighestPort = 65535;

// `lsof` as a second opinion: taken when it ran and printed anything.
bool lsof_sees_listener(std::uint16_t port, const EngineTools& tools) {
  const std::optional<std::string> output = lsof_listen_output(port, tools);
  return output && !output->empty();
}

}  // namespace

std::optional<std::uint16_t> find_available_port(std::uint16_t start) {
  // Computed in 32 bits so start plus the window cannot wrap; e.g. start 65500 gives min(65599,
  // 65535) = 65535, so only 36 ports are tried.
  const std::uint32_t last = std::min<std::uint32_t>(start + kPortSearchWindow - 1, kHighestPort);
  for (std::uint32_t port = start; port <= last; ++port) {
    const auto candidate = static_cast<std::uint16_t>(port);
    // The listener lives only inside this if, so it is dropped before the port is returned.
    if (auto listener =
            net::Listener::bind(net::SocketAddress::loopback_v4(candidate), kProbeBacklog)) {
      log::debug(kBridgeTarget,
                 fmt::format("[HttpBridge] find_available_port: 选中 port={}", candidate));
      return candidate;
    }
  }
  // The warning shows start plus the window as its end, one past the last port tried unless 65535
  // caps both; e.g. start 8000 prints 8000..8100 while 8099 was the last port bound.
  const std::uint32_t shown_end = std::min<std::uint32_t>(start + kPortSearchWindow, kHighestPort);
  log::warn(kBridgeTarget,
            fmt::format("[HttpBridge] find_available_port: {}..{} 全被占用，返回 None", start,
                        shown_end));
  return std::nullopt;
}

bool port_probe(std::uint16_t port, const EngineTools& tools) {
  if (port == 0) return false;
  // A successful bind moves on to the next address; the first address that reports in use, or
  // fails in another way, ends the probe.
  const std::array<const char*, 4> ips = {"127.0.0.1", "0.0.0.0", "::1", "::"};
  for (const char* ip : ips) {
    const net::SocketAddress address = *net::SocketAddress::from_ip(ip, port);
    const bool v6 = address.family() == net::SocketAddress::Family::V6;
    auto probed = net::probe_bind(address);
    if (probed) continue;
    const net::BindProbeFailure& failure = probed.error();
    if (failure.address_in_use()) return true;
    using Step = net::BindProbeFailure::Step;
    // Only a failure to create the socket is excused for IPv6; an IPv6 bind that fails for another
    // reason still goes to lsof.
    if (failure.step == Step::Socket && v6) continue;  // no IPv6 on this machine
    const char* message = failure.step == Step::Socket ? "[adapter] 端口探测建 socket 失败"
                          : failure.step == Step::ReuseAddr
                              ? "[adapter] 端口探测设 SO_REUSEADDR 失败"
                              : "[adapter] 端口探测 bind 失败(非占用)";
    log::debug(kAdapterTarget, message,
               {{"addr", address.to_string()}, {"err", failure.error.message()}});
    // Any other failure returns lsof's answer without trying the remaining addresses.
    return lsof_sees_listener(port, tools);
  }
  // Every address bound, so the port counts as free.
  return false;
}

}  // namespace quelt::engine
