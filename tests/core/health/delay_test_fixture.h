#pragma once
// Delay tests against the stand-in engine: a local probe URL answering 204,
// nodes whose server answers (a listener on 127.0.0.2) or refuses (a port
// held refused), and cores with a running engine or only a standby engine to come.
// The probe can hold its requests, to keep tests in flight and count them.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "core/started_core.h"
#include "support/dead_port.h"
#include "support/http_server.h"

namespace quelt::core_testing {

// One node's JSON object.
inline std::string node_json(const node::StandardNode& node) {
  std::string out;
  node.serialize(out);
  return out;
}

// The probe URL's server: answers 204, optionally holding each request
// until released, and counts the requests in flight.
class DelayProbeServer {
 public:
  DelayProbeServer() {
    server_.handle("GET", "/generate_204", [this](const testing::RecordedRequest&) {
      std::unique_lock lock(mu_);
      ++seen_;
      most_in_flight_ = std::max(most_in_flight_, ++in_flight_);
      changed_.notify_all();
      changed_.wait_for(lock, std::chrono::seconds(10), [this] {
        return !holding_ || (release_at_ > 0 && most_in_flight_ >= release_at_);
      });
      --in_flight_;
      return testing::Answer::text(204, "");
    });
  }
  ~DelayProbeServer() {
    release();
    server_.stop();
  }

  std::string url() const { return server_.url("/generate_204"); }
  // Later requests wait until release().
  void hold() {
    std::lock_guard lock(mu_);
    holding_ = true;
  }
  // Held requests wait until `count` are in flight at once, then all go.
  void hold_until_in_flight(std::size_t count) {
    std::lock_guard lock(mu_);
    holding_ = true;
    release_at_ = count;
  }
  void release() {
    std::lock_guard lock(mu_);
    holding_ = false;
    changed_.notify_all();
  }
  // Waits (up to 10 s) until `count` requests are held right now.
  bool wait_in_flight(std::size_t count) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return in_flight_ >= count; });
  }
  std::size_t seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::size_t most_in_flight() const {
    std::lock_guard lock(mu_);
    return most_in_flight_;
  }

 private:
  testing::HttpServer server_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  bool holding_ = false;            // guarded by mu_
  std::size_t release_at_ = 0;      // guarded by mu_
  std::size_t in_flight_ = 0;       // guarded by mu_
  std::size_t most_in_flight_ = 0;  // guarded by mu_
  std::size_t seen_ = 0;            // guarded by mu_
};

class DelayTestBase : public StartedCoreTest {
 protected:
  void TearDown() override {
    end_standby_watchdog();
    StartedCoreTest::TearDown();
  }

  // A node whose server accepts connections.
  node::StandardNode live_node(std::string name) const {
    return ss_node(std::move(name), "127.0.0.2", node_server_.port());
  }
  // A node whose server refuses them: the engine answers its test with 503.
  // (A server written 127.0.0.1 would count as a placeholder and be left
  // out of the engine's configuration.)
  node::StandardNode closed_node(std::string name) const {
    return ss_node(std::move(name), "127.0.0.2", closed_port_.port());
  }

  // The core's delay-test settings point at the local probe.
  void use_local_probe(QueltCore& core,
                       const std::function<void(DelayTestSettings&)>& adjust = {}) {
    auto settings = lock_recover(core.cached_delay_test, "cached_delay_test");
    settings->test_url = probe_.url();
    if (adjust) adjust(*settings);
  }

  // A core with no engine whose standby engine would run `cached_nodes`
  // (the node list of the last fetch).
  CoreHandle standby_core(const std::vector<node::StandardNode>& cached_nodes) {
    CoreHandle core = make_core();
    if (!core) return nullptr;
    {
      auto session = lock_recover(core->session, "session");
      session->binary_path = env_.engine_binary().string();
      session->api_port = 0;
    }
    if (!cached_nodes.empty()) {
      *lock_recover(core->last_nodes_json, "last_nodes_json") = node_list_json(cached_nodes);
    }
    use_local_probe(*core);
    return core;
  }

  // A core whose engine runs `nodes`, its settings at the local probe.
  CoreHandle running_core(const std::vector<node::StandardNode>& nodes) {
    CoreHandle core = started_core(nodes);
    if (core) use_local_probe(*core);
    return core;
  }

  testing::HttpServer node_server_{"127.0.0.2"};
  testing::DeadPort closed_port_;
  DelayProbeServer probe_;
};

}  // namespace quelt::core_testing
