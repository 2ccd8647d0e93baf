/*
 * Exercises HttpBridge, a TCP relay that listens on a loopback port and forwards each accepted
 * client connection to an upstream HTTP proxy port. The BridgeTest fixture owns a real upstream
 * listener on a kernel-chosen port, a runtime that drives the bridge's accept loop, and a log
 * capture. Tests start the bridge, connect a client, take the relayed connection at the upstream,
 * and check bytes, half-closes and log lines. Stopping, destroying the bridge and stopping before
 * start must each end the accept loop, while connections already relaying keep working. A lowered
 * descriptor limit forces one accept failure to show that the loop survives it.
 */
#include "engine/http_bridge.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/port_search.h"
#include "platform/net.h"
#include "support/dead_port.h"
#include "support/eventually.h"
#include "support/free_port.h"
#include "support/log_capture.h"
#include "support/socket_io.h"

namespace quelt::engine {
namespace {

using quelt::testing::bytes_of;
using quelt::testing::DeadPort;
using quelt::testing::eventually;
using quelt::testing::LogCapture;
using quelt::testing::read_exactly;
using quelt::testing::read_to_end;
using namespace std::chrono_literals;

// Port 0 lets the kernel pick a free port; callers read it back through local_address.
net::Listener listen_anywhere() {
  return std::move(*net::Listener::bind(net::SocketAddress::loopback_v4(0), 16));
}

// A started bridge in front of a local upstream listener the test drives.
class BridgeTest : public ::testing::Test {
 protected:
  void start_bridge(std::string host = "127.0.0.1") {
    bridge_ = std::make_unique<HttpBridge>(testing::free_port(), std::move(host),
                                           upstream_.local_address().port(), "user", "pass");
    auto started = bridge_->start(runtime_);
    ASSERT_TRUE(started) << started.error();
  }
  net::SocketAddress bridge_address() const {
    return net::SocketAddress::loopback_v4(bridge_->listen_port());
  }
  // The upstream's side of the next relayed connection; nullopt when none
  // comes within a generous bound.
  std::optional<net::Socket> upstream_accept() {
    // The stop token lets the runtime abandon a pending accept once the 10s bound passes.
    auto accepted =
        runtime_.with_timeout(10s, [this](std::stop_token stop) { return upstream_.accept(stop); });
    // The outer optional is empty on timeout, the inner result is empty when the accept itself
    // failed.
    if (!accepted || !*accepted) return std::nullopt;
    return std::move((*accepted)->socket);
  }
  // A client connection through the bridge and the upstream's side of it.
  std::pair<net::Socket, net::Socket> connect_through() {
    auto client = net::connect(bridge_address(), 5s);
    EXPECT_TRUE(client) << client.error().message();
    auto upstream = upstream_accept();
    EXPECT_TRUE(upstream);
    return {std::move(*client), std::move(*upstream)};
  }
  bool refuses_new_connections() const {
    // Stopping takes effect asynchronously in the accept loop, so refusal is polled rather than
    // expected at once.
    return eventually([&] { return !net::connect(bridge_address(), 5s); });
  }

  LogCapture logs_;
  runtime::Runtime runtime_;
  // Members are built in declaration order, so the upstream listener exists before any bridge
  // reads its port, and bridge_ is destroyed first.
  net::Listener upstream_ = listen_anywhere();
  std::unique_ptr<HttpBridge> bridge_;
};

TEST_F(BridgeTest, BusyListenPortFailsTheStartWithTheSystemsText) {
  // Holding the bridge's first port makes its bind fail; the expected text shows that port as
  // 23456, and upstream port 1 is never reached.
  auto held = net::Listener::bind(net::SocketAddress::loopback_v4(kHttpBridgeFirstPort), 8);
  HttpBridge bridge(kHttpBridgeFirstPort, "127.0.0.1", 1, std::nullopt, std::nullopt);
  auto started = bridge.start(runtime_);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(),
            "HTTP bridge bind 127.0.0.1:23456 failed: Address already in use (os error 98)");
  // A failed bind is reported only through the returned error, not the log.
  EXPECT_TRUE(logs_.lines().empty());
}

TEST_F(BridgeTest, RelaysARequestAfterTheClientHalfClosesAndLeavesNoInfoTrace) {
  start_bridge();
  auto [client, upstream] = connect_through();
  ASSERT_TRUE(client.write_all(bytes_of("GET http://example/ HTTP/1.1\r\n\r\n")));
  ASSERT_TRUE(client.shutdown_write());
  // The upstream sees the request unchanged, then the end of the stream.
  EXPECT_EQ(read_to_end(upstream), "GET http://example/ HTTP/1.1\r\n\r\n");
  const std::string answer(100000, 'a');  // more than one relay buffer
  ASSERT_TRUE(upstream.write_all(bytes_of(answer)));
  ASSERT_TRUE(upstream.shutdown_write());
  EXPECT_EQ(read_to_end(client), answer);

  // Per-connection messages sit below Info, so the start line must be the only loud one.
  std::vector<std::string> loud;
  for (const log::Event& event : logs_.events()) {
    if (event.level >= log::Level::Info) loud.push_back(LogCapture::render_line(event));
  }
  const std::string started = fmt::format(
      "INFO proxy_engine::http_bridge: [HttpBridge] ✅ 启动 TCP 中继: 127.0.0.1:{} → 127.0.0.1:{}",
      bridge_->listen_port(), upstream_.local_address().port());
  EXPECT_EQ(loud, std::vector<std::string>{started});
}

// The bridge dials the upstream as soon as it accepts, without waiting for the client's first
// byte.
TEST_F(BridgeTest, SilentClientStillOpensTheUpstreamAtOnce) {
  start_bridge();
  auto client = net::connect(bridge_address(), 5s);
  ASSERT_TRUE(client);
  EXPECT_TRUE(upstream_accept());
}

TEST_F(BridgeTest, UpstreamClosingFirstEndsTheClientsReadButNotItsWrites) {
  start_bridge("localhost");
  auto [client, upstream] = connect_through();
  ASSERT_TRUE(upstream.write_all(bytes_of("bye")));
  ASSERT_TRUE(upstream.shutdown_write());
  EXPECT_EQ(read_to_end(client), "bye");
  ASSERT_TRUE(client.write_all(bytes_of("late")));
  EXPECT_EQ(read_exactly(upstream, 4), "late");
}

TEST_F(BridgeTest, RefusingUpstreamClosesTheClientWithoutAByte) {
  // Nothing listens on this port, so the bridge's upstream connect is refused.
  const DeadPort refusing;
  bridge_ = std::make_unique<HttpBridge>(testing::free_port(), "127.0.0.1", refusing.port(),
                                         std::nullopt, std::nullopt);
  ASSERT_TRUE(bridge_->start(runtime_));
  auto client = net::connect(bridge_address(), 5s);
  ASSERT_TRUE(client);
  EXPECT_EQ(read_to_end(*client), "");
  // The warnings are written after the client sees the close, so the test waits for the second one
  // before reading them.
  ASSERT_TRUE(eventually([&] { return logs_.contains("连接失败 peer="); }));
  const std::string upstream = fmt::format("127.0.0.1:{}", bridge_->proxy_port());
  const std::string refused = "Connection refused (os error 111)";
  std::vector<std::string> warnings;
  for (const log::Event& event : logs_.events()) {
    if (event.level == log::Level::Warn) warnings.push_back(LogCapture::render_line(event));
  }
  EXPECT_EQ(warnings,
            (std::vector<std::string>{
                fmt::format("WARN proxy_engine::http_bridge: [HttpBridge] 连接远端 HTTP 代理失败 "
                            "addr={}: {}",
                            upstream, refused),
                fmt::format("WARN proxy_engine::http_bridge: [HttpBridge] 连接失败 peer={} "
                            "err=connect HTTP proxy {}: {}",
                            client->local_address().to_string(), upstream, refused)}));
}

TEST_F(BridgeTest, StopClosesThePortButOpenConnectionsKeepRelaying) {
  start_bridge();
  auto [client, upstream] = connect_through();
  // A second stop must be harmless: only one stop is received by the loop.
  bridge_->stop();
  bridge_->stop();
  ASSERT_TRUE(refuses_new_connections());
  EXPECT_EQ(logs_.find("[HttpBridge] 收到停止信号").size(), 1u);

  ASSERT_TRUE(client.write_all(bytes_of("ping")));
  EXPECT_EQ(read_exactly(upstream, 4), "ping");
  ASSERT_TRUE(upstream.write_all(bytes_of("pong")));
  EXPECT_EQ(read_exactly(client, 4), "pong");

  // The record keeps a receiver, so a stop after the loop ended still sends.
  bridge_->stop();
  // Three sends: the two stops above plus the one after the loop ended.
  EXPECT_EQ(logs_.find("[HttpBridge] 已发送停止信号").size(), 3u);
  EXPECT_TRUE(logs_.find("停止信号发送失败").empty());
}

// Destroying the bridge without calling stop must still end its accept loop and close the port.
TEST_F(BridgeTest, ReleasingTheRecordEndsTheAcceptLoopLikeAStop) {
  start_bridge();
  const net::SocketAddress address = bridge_address();
  bridge_.reset();
  ASSERT_TRUE(eventually([&] { return logs_.contains("[HttpBridge] 收到停止信号"); }));
  EXPECT_TRUE(eventually([&] { return !net::connect(address, 5s); }));
}

// A stop recorded before start is kept, so the loop started afterwards ends at once.
TEST_F(BridgeTest, StopBeforeStartIsNotLost) {
  bridge_ =
      std::make_unique<HttpBridge>(testing::free_port(), "127.0.0.1",
                                   upstream_.local_address().port(), std::nullopt, std::nullopt);
  bridge_->stop();
  ASSERT_TRUE(bridge_->start(runtime_));
  EXPECT_TRUE(refuses_new_connections());
  EXPECT_TRUE(eventually([&] { return logs_.contains("[HttpBridge] 收到停止信号"); }));
}

// Restores the descriptor limit it lowered.
class DescriptorLimit {
 public:
  // Only the soft limit is lowered; the destructor restores the saved limits whether or not
  // lowering succeeded.
  explicit DescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    lowered_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  bool lowered() const { return lowered_; }

 private:
  rlimit saved_{};
  bool lowered_ = false;
};

TEST_F(BridgeTest, AcceptFailureIsLoggedAndTheLoopKeepsAccepting) {
  start_bridge();
  // The client's socket exists before the limit drops to the lowest free
  // descriptor, so only the bridge's accept runs out of descriptors.
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  // dup returns the lowest free descriptor; closing it and using its number as the soft limit
  // leaves no descriptor free. For example, with descriptors 0 to 5 open, probe is 6 and a limit
  // of 6 allows only 0 to 5, so accept fails with "Too many open files".
  const int probe = ::dup(client);
  ASSERT_GE(probe, 0);
  ::close(probe);
  {
    DescriptorLimit limit(static_cast<rlim_t>(probe));
    ASSERT_TRUE(limit.lowered());
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(bridge_->listen_port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The kernel completes the handshake into the listen backlog even though the bridge cannot yet
    // accept it.
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    ASSERT_TRUE(eventually([&] { return logs_.contains("[HttpBridge] accept 失败: "); }));
  }
  // With the limit restored on leaving the scope, the loop's next accept takes the same queued
  // connection and relays it.
  EXPECT_TRUE(
      logs_.contains("WARN proxy_engine::http_bridge: [HttpBridge] accept 失败: Too many open "
                     "files (os error 24)"));
  auto upstream = upstream_accept();
  ASSERT_TRUE(upstream);
  // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE in the test.
  ASSERT_EQ(::send(client, "after", 5, MSG_NOSIGNAL), 5);
  EXPECT_EQ(read_exactly(*upstream, 5), "after");
  ::close(client);
}

}  // namespace
}  // namespace quelt::engine
