#include "engine/http_bridge.h"

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include "platform/log.h"
#include "platform/net.h"

namespace quelt::engine {
namespace {

constexpr std::string_view kTarget = "proxy_engine::http_bridge";
// One buffer per direction of a connection; at most this much waits inside.
constexpr std::size_t kRelayBufferBytes = 8192;
// After a failed accept: a pause instead of a busy loop flooding the log
// (running out of descriptors fails every accept until one is freed).
constexpr std::chrono::milliseconds kAcceptRetryPause{100};

// The bridge's settings, shared read-only by the accept loop and every
// connection; lives until the last of them ends.
struct BridgeConfig {
  std::string proxy_host;
  std::uint16_t proxy_port = 0;
  std::string upstream_text() const { return fmt::format("{}:{}", proxy_host, proxy_port); }
};

using SharedSocket = std::shared_ptr<net::Socket>;

// Copies `from` to `to` until the end of the stream or an error, then
// half-closes `to` so its peer reads the end of the stream.
void relay(const SharedSocket& from, const SharedSocket& to, std::string_view direction,
           std::stop_token stop) {
  std::array<std::byte, kRelayBufferBytes> buffer;
  for (;;) {
    auto read = from->read(buffer, stop);
    if (read && *read == 0) break;
    std::optional<net::Error> failure;
    if (!read) {
      failure = read.error();
    } else if (auto written = to->write_all(std::span(buffer.data(), *read), stop); !written) {
      failure = written.error();
    }
    if (failure) {
      log::debug(kTarget,
                 fmt::format("[HttpBridge] {} 中继结束: {}", direction, failure->message()));
      break;
    }
  }
  (void)to->shutdown_write();
}

void log_join_failure(runtime::TaskResult<void> result, std::string_view direction) {
  if (!result) {
    log::debug(kTarget, fmt::format("[HttpBridge] {} 任务 join 错误: {}", direction,
                                    result.error().message()));
  }
}

void serve_client(runtime::Runtime& runtime, net::Socket client_socket, net::SocketAddress peer,
                  std::shared_ptr<const BridgeConfig> config, std::stop_token stop) {
  const std::string upstream_text = config->upstream_text();
  if (auto nodelay = client_socket.set_nodelay(true); !nodelay) {
    log::debug(kTarget, fmt::format("[HttpBridge] client set_nodelay 失败（不致命）: {}",
                                    nodelay.error().message()));
  }
  // The upstream is dialled at once, before the client sends anything.
  auto upstream_socket =
      net::connect_host(config->proxy_host, config->proxy_port, std::nullopt, stop);
  if (!upstream_socket) {
    const std::string reason = upstream_socket.error().message();
    log::warn(kTarget, fmt::format("[HttpBridge] 连接远端 HTTP 代理失败 addr={}: {}", upstream_text,
                                   reason));
    const std::string err = fmt::format("connect HTTP proxy {}: {}", upstream_text, reason);
    { net::Socket closed = std::move(client_socket); }  // closed with no byte written
    log::warn(kTarget, "[HttpBridge] 连接失败", {{"peer", peer.to_string()}, {"err", err}});
    return;
  }
  if (auto nodelay = upstream_socket->set_nodelay(true); !nodelay) {
    log::debug(kTarget, fmt::format("[HttpBridge] proxy set_nodelay 失败（不致命）: {}",
                                    nodelay.error().message()));
  }
  log::debug(kTarget, fmt::format("[HttpBridge] 已连接 HTTP 代理 {}", upstream_text));

  auto client = std::make_shared<net::Socket>(std::move(client_socket));
  auto upstream = std::make_shared<net::Socket>(std::move(*upstream_socket));
  runtime::Task<void> to_proxy = runtime.spawn(
      [client, upstream](std::stop_token s) { relay(client, upstream, "client→proxy", s); });
  runtime::Task<void> to_client = runtime.spawn(
      [client, upstream](std::stop_token s) { relay(upstream, client, "proxy→client", s); });
  client.reset();
  upstream.reset();
  // Neither relay's end cancels the other: each direction runs to its own end.
  log_join_failure(to_proxy.join(), "client→proxy");
  log_join_failure(to_client.join(), "proxy→client");
}

void accept_loop(runtime::Runtime& runtime, net::Listener listener,
                 runtime::Watch<bool>::Receiver stop_rx, std::shared_ptr<const BridgeConfig> config,
                 std::stop_token task_stop) {
  // `wake` ends a waiting accept: raised by a change (or the closing) of the
  // stop channel, seen by a watcher task, and by the loop's own cancellation.
  std::stop_source wake;
  std::stop_callback cancelled(task_stop, [&wake] { wake.request_stop(); });
  runtime::Task<void> watcher =
      runtime.spawn([stop_rx = std::move(stop_rx), wake](std::stop_token stop) mutable {
        auto changed = stop_rx.wait_changed(stop);
        if (changed || changed.error() == runtime::WaitError::Closed) wake.request_stop();
      });
  for (;;) {
    auto accepted = listener.accept(wake.get_token());
    if (accepted) {
      log::debug(kTarget, fmt::format("[HttpBridge] 接受连接: {}", accepted->peer.to_string()));
      runtime.spawn([&runtime, socket = std::move(accepted->socket), peer = accepted->peer,
                     config](std::stop_token stop) mutable {
        serve_client(runtime, std::move(socket), peer, config, stop);
      });
      continue;
    }
    if (accepted.error().kind == net::Error::Kind::Stopped) break;
    log::warn(kTarget, fmt::format("[HttpBridge] accept 失败: {}", accepted.error().message()));
    runtime::sleep_for(kAcceptRetryPause, wake.get_token());
  }
  if (!task_stop.stop_requested()) log::info(kTarget, "[HttpBridge] 收到停止信号");
  watcher.abort();
  watcher.wait();
}

}  // namespace

HttpBridge::HttpBridge(std::uint16_t listen_port, std::string proxy_host, std::uint16_t proxy_port,
                       std::optional<std::string> username, std::optional<std::string> password)
    : HttpBridge(listen_port, std::move(proxy_host), proxy_port, std::move(username),
                 std::move(password), runtime::Watch<bool>::channel(false)) {}

HttpBridge::HttpBridge(std::uint16_t listen_port, std::string proxy_host, std::uint16_t proxy_port,
                       std::optional<std::string> username, std::optional<std::string> password,
                       StopChannel channel)
    : proxy_host_(std::move(proxy_host)),
      username_(std::move(username)),
      password_(std::move(password)),
      listen_port_(listen_port),
      proxy_port_(proxy_port),
      stop_tx_(std::move(channel.first)),
      stop_rx_(std::move(channel.second)) {}

std::expected<void, std::string> HttpBridge::start(runtime::Runtime& runtime) const {
  const net::SocketAddress address = net::SocketAddress::loopback_v4(listen_port_);
  const std::string address_text = address.to_string();
  auto listener = net::Listener::bind(address, net::kLargestBacklog);
  if (!listener) {
    return std::unexpected(
        fmt::format("HTTP bridge bind {} failed: {}", address_text, listener.error().message()));
  }
  log::info(kTarget, fmt::format("[HttpBridge] ✅ 启动 TCP 中继: {} → {}:{}", address_text,
                                 proxy_host_, proxy_port_));
  auto config = std::make_shared<const BridgeConfig>(BridgeConfig{proxy_host_, proxy_port_});
  runtime.spawn([&runtime, listener = std::move(*listener), stop_rx = stop_rx_,
                 config](std::stop_token stop) mutable {
    accept_loop(runtime, std::move(listener), std::move(stop_rx), config, stop);
  });
  return {};
}

void HttpBridge::stop() const {
  if (stop_tx_.send(true)) {
    log::info(kTarget, "[HttpBridge] 已发送停止信号");
    return;
  }
  log::warn(kTarget,
            "[HttpBridge] 停止信号发送失败（接收端已 drop，bridge 可能已停止）: channel closed");
}

}  // namespace quelt::engine
