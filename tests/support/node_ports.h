#pragma once
// Server ports of local test nodes, held for as long as the object lives: a
// live node's port listens on its host (a loopback address other than
// 127.0.0.1, so that the node counts as another host; connections complete
// into the backlog, which is all a delay test needs), a dead node's port
// refuses (a DeadPort).

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/net.h"
#include "support/dead_port.h"

namespace quelt::testing {

class NodePorts {
 public:
  explicit NodePorts(std::string host = "127.0.0.2") : host_(std::move(host)) {}

  const std::string& host() const { return host_; }
  // A port that accepts connections, or one that refuses them.
  std::uint16_t port(bool alive);

 private:
  std::string host_;
  std::vector<net::Listener> live_;
  std::vector<DeadPort> dead_;
};

}  // namespace quelt::testing
