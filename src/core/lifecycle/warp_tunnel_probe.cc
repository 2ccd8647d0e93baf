/*
 * Diagnoses a WARP WireGuard exit after start. It first debug-logs the control API's view of the
 * PROXY group and CUSTOM-EXIT-NODE, then runs up to three delay tests through the exit with pauses
 * between them. The stop token is passed to every request and sleep, so a stop request ends the
 * probe at its next wait. spawn_warp_tunnel_probe runs the same sequence as a detached runtime
 * task.
 */
#include "core/lifecycle/warp_tunnel_probe.h"

#include <fmt/format.h>

#include <array>
#include <string_view>

#include "engine/clash_api.h"
#include "engine/clash_api_client.h"
#include "foundation/panel_error_text.h"
#include "platform/http.h"
#include "platform/log.h"

namespace quelt {
namespace {

constexpr std::string_view kTarget = "proxy_ffi::quelt_core::engine";
constexpr std::string_view kExitNode = "CUSTOM-EXIT-NODE";
// With the default 3000 ms pause, a fully failing run takes at most about 27 s of waiting (four
// pauses and three 5000 ms timeouts), plus the diagnostic requests.
constexpr int kDelayAttempts = 3;
constexpr std::uint32_t kDelayTimeoutMs = 5000;
// A separate, shorter limit applies to the two diagnostic lookups.
constexpr std::chrono::milliseconds kDiagnosticTimeout{2000};
// Response bodies are cut to this many characters before logging.
constexpr std::size_t kLoggedBodyChars = 800;

// What the control API says about the main group and the exit.
void log_exit_diagnostics(std::uint16_t api_port, const std::stop_token& stop) {
  const auto client = engine::clash_api_client(kDiagnosticTimeout);
  // Two lookups run, the main group then the exit; a failure of one is logged at DEBUG and does
  // not skip the other.
  for (const std::string_view name : std::array<std::string_view, 2>{"PROXY", kExitNode}) {
    const engine::ControlRequest request{
        .port = api_port, .path = "/proxies/" + std::string(name), .cancel = stop};
    auto answer = client->send(request);
    if (!answer) {
      log::debug(kTarget, fmt::format("[QueltCore] 🔬 Clash API /proxies/{} 请求失败: {}", name,
                                      answer.error().message));
    } else if (answer->status < 200 || answer->status > 299) {
      log::debug(kTarget, fmt::format("[QueltCore] 🔬 Clash API /proxies/{} status={}", name,
                                      http::status_text(answer->status)));
    } else {
      log::debug(kTarget, fmt::format("[QueltCore] 🔬 Clash API /proxies/{}: {}", name,
                                      take_chars(answer->body, kLoggedBodyChars)));
    }
  }
}

}  // namespace

void probe_warp_tunnel(std::uint16_t api_port, const WarpProbeOptions& options,
                       std::stop_token stop) {
  log_exit_diagnostics(api_port, stop);
  // sleep_for returning false means a stop was requested; the probe then ends without any result
  // line.
  if (!runtime::sleep_for(options.pause, stop)) return;
  for (int attempt = 1; attempt <= kDelayAttempts; ++attempt) {
    const auto delay =
        engine::clash_delay(api_port, kExitNode, options.probe_url, kDelayTimeoutMs, stop);
    // The first successful delay ends the probe with INFO; each failure warns and pauses before
    // the next try.
    if (delay) {
      log::info(kTarget, fmt::format("[QueltCore] 🔬 WARP 探测 #{}: CUSTOM-EXIT-NODE delay={}ms → "
                                     "WG 隧道**工作正常**",
                                     attempt, *delay));
      return;
    }
    log::warn(kTarget, fmt::format("[QueltCore] 🔬 WARP 探测 #{}: CUSTOM-EXIT-NODE 无响应 → "
                                   "WG 握手/隧道挂（查 mihomo debug 日志里 wireguard 行）",
                                   attempt));
    // The pause also follows the third failure, so the final ERROR comes one pause after it.
    if (!runtime::sleep_for(options.pause, stop)) return;
  }
  log::error(kTarget,
             "[QueltCore] 🔬 WARP 探测 3 次全失败，WARP 隧道不可用。诊断方向：(a) 上游节点 UDP "
             "转发能力；(b) Cloudflare 该 PoP 在你网络被阻断；(c) WG 握手包被中间设备（运营商 QoS "
             "/ 防火墙）丢。");
}

void spawn_warp_tunnel_probe(runtime::Runtime& runtime, std::uint16_t api_port,
                             WarpProbeOptions options) {
  // Detached: dropping the handle leaves the task running.
  (void)runtime.spawn([api_port, options = std::move(options)](std::stop_token stop) {
    probe_warp_tunnel(api_port, options, stop);
  });
}

}  // namespace quelt
