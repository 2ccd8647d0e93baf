#pragma once
// A started core for health checks: nodes that answer (their server a
// listener on 127.0.0.2) or not (a port held refused), and the delay
// probe URL on a local server answering 204, whose answers a test may hold
// or accompany with an action (a node selection, another process's marker)
// so that it happens while a check runs.

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/started_core.h"
#include "support/dead_port.h"
#include "support/http_server.h"

namespace quelt::core_testing {

class HealthTest : public StartedCoreTest {
 protected:
  void SetUp() override {
    StartedCoreTest::SetUp();
    node_host_.answer("GET", "/", testing::Answer::text(200, "node"));
    probe_.handle("GET", "/generate_204", [this](const testing::RecordedRequest&) {
      std::function<void()> action;
      {
        std::lock_guard lock(mu_);
        action = std::exchange(on_probe_, nullptr);
      }
      if (action) action();
      return testing::Answer::text(204, "");
    });
  }

  node::StandardNode live_node(std::string name) const {
    return ss_node(std::move(name), "127.0.0.2", node_host_.port());
  }
  node::StandardNode dead_node(std::string name) const {
    return ss_node(std::move(name), "127.0.0.2", dead_port_.port());
  }

  // A started core whose delay tests fetch the local probe URL.
  CoreHandle health_core(const std::vector<node::StandardNode>& nodes, bool auto_switch = false) {
    CoreHandle core = started_core(nodes);
    if (!core) return nullptr;
    auto settings = lock_recover(core->cached_delay_test, "cached_delay_test");
    settings->test_url = probe_url();
    settings->auto_switch = auto_switch;
    return core;
  }

  std::string probe_url() const { return probe_.url("/generate_204"); }

  // Runs once, on the server thread, before the next probe is answered.
  void on_next_probe(std::function<void()> action) {
    std::lock_guard lock(mu_);
    on_probe_ = std::move(action);
  }

  testing::HttpServer node_host_{"127.0.0.2"};
  testing::HttpServer probe_;
  const testing::DeadPort dead_port_;

 private:
  std::mutex mu_;
  std::function<void()> on_probe_;  // guarded by mu_
};

}  // namespace quelt::core_testing
