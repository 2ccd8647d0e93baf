#pragma once
// Registration of a new Cloudflare WARP device: a fresh X25519 key pair is
// registered with the WARP registration API, and the answer (tunnel
// addresses, server key, client id, device id and token) becomes a
// WarpConfig ready to be saved and used as a WireGuard exit.
//
// Every call registers a new device; nothing is cached. The request goes out
// directly (no proxy, whatever the environment says), carries no
// User-Agent, and the whole exchange is bounded by the options' timeout.
// Logs under target "proxy_config::warp"; the answer's body is never logged
// (only its status and length), and neither are the keys or the token.
// Thread-safe: calls share no state.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "exits/warp_config.h"
#include "platform/crypto.h"

namespace quelt::exits {

// The WARP registration API and the WARP service's fixed endpoint.
inline constexpr std::string_view kWarpApiBaseUrl = "https://api.cloudflareclient.com";
inline constexpr std::string_view kWarpEndpoint = "162.159.192.1";
inline constexpr std::uint16_t kWarpEndpointPort = 2408;
inline constexpr std::chrono::milliseconds kWarpRegisterTimeout = std::chrono::seconds(15);

struct WarpRegisterOptions {
  // Scheme, host and optional port; the request goes to "{base}/v0a4005/reg".
  std::string api_base_url = std::string(kWarpApiBaseUrl);
  // Source of the 32 private key bytes.
  std::function<crypto::Result<std::string>(std::size_t)> random_bytes = crypto::random_bytes;
  // The whole exchange, from connecting to the end of the body.
  std::chrono::milliseconds timeout = kWarpRegisterTimeout;
};

// The new account, or one of these error texts (the placeholder holds the
// underlying failure's text):
//   "生成 WARP 密钥失败: {}"        the random source or X25519 failed
//   "WARP 注册请求失败: {}"        connection, TLS, timeout or cancellation
//   "读取响应失败: {}"             a reply body over 1 MiB (nothing of it kept)
//   "WARP 注册失败: HTTP {}"       a status outside 2xx ("403 Forbidden")
//   "解析响应 JSON 失败: {}"        the body is not JSON
//   "响应中缺少 config 字段", "响应中缺少 config.interface",
//   "响应中缺少 addresses", "响应中缺少 peers",
//   "WARP 注册响应缺少 peer public_key"
// A stop request on `cancel` aborts the exchange promptly.
[[nodiscard]] std::expected<WarpConfig, std::string> warp_register(
    const WarpRegisterOptions& options = {}, std::stop_token cancel = {});

}  // namespace quelt::exits
