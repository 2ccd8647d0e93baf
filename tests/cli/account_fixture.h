#pragma once
// A logged-in account for the commands that fetch and test nodes: a test
// core with the stand-in engine as `mihomo`, delay tests aimed at a local
// page, a settings store with free ports and that engine as the known
// binary, local nodes (live ones on listeners of 127.0.0.2, dead ones on a
// port held refused) and a V2Board-style panel stand-in. Engines are stopped
// at the end.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cli/cli_config.h"
#include "cli/engine/engine_process.h"
#include "cli/engine/engine_stop.h"
#include "core/core_fixture.h"
#include "core/engine_entries.h"
#include "core/session/session.h"
#include "engine/api_port_hint.h"
#include "engine_double/engine_double_harness.h"
#include "foundation/named_lock.h"
#include "node/standard_node.h"
#include "platform/process.h"
#include "printed.h"
#include "support/dead_port.h"
#include "support/free_port.h"
#include "support/http_server.h"
#include "support/node_ports.h"
#include "support/panel_stand_in.h"

namespace quelt::cli {

class AccountFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    engine::set_api_port_hint(hint_port_.port());
    page_.answer("GET", "/generate_204", testing::Answer::text(204, ""));
    config_.port = testing::free_port();
    config_.api_port = testing::free_port();
    config_.binary_path = env_.engine_binary().string();
    core_ = env_.create([](CoreOptions& options) {
      options.engine_start_timings.api_ready_poll = std::chrono::milliseconds(20);
    });
    ASSERT_TRUE(core_);
    lock_recover(core_->cached_delay_test, "cached_delay_test")->test_url =
        page_.url("/generate_204");
    settings_.primary_api_url = panel_.url();
    settings_.panel_type = "v2board";
  }
  void TearDown() override {
    (void)engine_stop_entry(*core_);
    static_cast<void>(stop_background_engine(data_dir(), engine_options()));
    engine::set_api_port_hint(0);
  }

  std::string data_dir() const { return env_.data_dir().string(); }

  void seed() { ASSERT_TRUE(config_.save(data_dir())); }

  // The panel's session as the login stores it.
  std::string session_json() const {
    return session_to_json({.token = std::string(testing::PanelStandIn::kToken),
                            .panel_url = panel_.url(),
                            .panel_type = panel::PanelType::V2Board});
  }

  // A node list of Shadowsocks nodes named as given; live ones listen.
  std::string local_nodes(const std::vector<testing::StandInNode>& nodes) {
    std::string out = "[";
    for (const testing::StandInNode& wanted : nodes) {
      node::StandardNode node;
      node.id = "id-" + wanted.name;
      node.name = wanted.name;
      node.server = node_ports_.host();
      node.port = node_ports_.port(wanted.alive);
      node.protocol = node::Shadowsocks{.method = "aes-128-gcm", .password = "pw"};
      if (out.size() > 1) out += ',';
      node.serialize(out);
    }
    return out + "]";
  }

  EngineStopOptions engine_options() const {
    return {
        .search = {.system_dirs = {env_.engine_binary().parent_path()}},
        .sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause / 10); }};
  }

  bool engine_process_left() const {
    return !leftover_engine_pids(data_dir(), {.invoking_uid = process::real_uid()}).empty();
  }

  core_testing::TestCoreEnv env_;
  testing::HttpServer page_;
  testing::PanelStandIn panel_{"alice@example.com", "pw", {{"A", true}, {"B", true}, {"C", true}}};
  AppSettings settings_;
  CliConfig config_;
  CoreHandle core_;
  testing::NodePorts node_ports_;
  testing::DeadPort hint_port_;  // the fallback control port: nothing answers there
};

}  // namespace quelt::cli
