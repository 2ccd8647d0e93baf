#pragma once
// A test core whose main engine (the stand-in) runs with a small node list,
// a recording group-state seam, and a way to ask the running engine what its
// main group now uses. Process-wide values the engine operations change
// (the fallback API port, the campus hosts) are put back at the end.

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/core_fixture.h"
#include "core/lifecycle/engine_start_entry.h"
#include "core/group_state_seam.h"
#include "core/quelt_core.h"
#include "engine/api_port_hint.h"
#include "engine/clash_api_client.h"
#include "engine_double/engine_double_harness.h"
#include "foundation/process_slots.h"
#include "node/standard_node.h"
#include "platform/json.h"
#include "support/dead_port.h"

namespace quelt::core_testing {

inline node::StandardNode ss_node(std::string name, std::string server = "proxy.example",
                                  std::uint16_t port = 8388) {
  node::StandardNode node;
  node.id = "id-" + name;
  node.name = std::move(name);
  node.server = std::move(server);
  node.port = port;
  node.protocol = node::Shadowsocks{"aes-128-gcm", "pw"};
  return node;
}

inline std::string node_list_json(const std::vector<node::StandardNode>& nodes) {
  std::string out = "[";
  for (const node::StandardNode& node : nodes) {
    if (out.size() > 1) out += ',';
    node.serialize(out);
  }
  return out + "]";
}

// Saved selections in memory; counts the replays and clean-ups.
class RecordingGroupState final : public GroupStateSeam {
 public:
  GroupSelections load_group_selections(QueltCore&) override { return saved; }
  std::expected<void, CoreError> save_group_selections(QueltCore&,
                                                       const GroupSelections& map) override {
    if (fail_save) return std::unexpected(CoreError::from_code("internal_io_failed"));
    saved = map;
    return {};
  }
  std::expected<std::size_t, CoreError> replay_group_selections(QueltCore&) override {
    ++replays;
    return replay_result;
  }
  std::expected<std::size_t, CoreError> cleanup_group_selections(QueltCore&) override {
    ++cleanups;
    if (fail_cleanup) return std::unexpected(CoreError::from_code("internal_io_failed"));
    return 0;
  }

  GroupSelections saved;
  bool fail_save = false;
  bool fail_cleanup = false;
  std::expected<std::size_t, CoreError> replay_result = 0;
  int replays = 0;
  int cleanups = 0;
};

class StartedCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Operations without a started engine fall back to this port: keep it
    // one where nothing listens.
    engine::set_api_port_hint(hint_port_.port());
  }
  void TearDown() override {
    engine::set_api_port_hint(0);
    set_engine_extra_hosts({});
  }

  // `adjust`, when given, changes the options last.
  CoreHandle make_core(const std::function<void(CoreOptions&)>& adjust = {}) {
    return env_.create([&](CoreOptions& options) {
      options.group_state = group_state_;
      options.engine_start_timings = {.api_ready_timeout = std::chrono::seconds(5),
                                      .api_ready_poll = std::chrono::milliseconds(20),
                                      .stale_kill_pause = std::chrono::milliseconds(10),
                                      .param_change_pause = std::chrono::milliseconds(10)};
      if (adjust) adjust(options);
    });
  }

  EngineStartRequest start_request(const std::vector<node::StandardNode>& nodes) const {
    return {.nodes_json = node_list_json(nodes),
            .binary_path = env_.engine_binary().string(),
            .mixed_port = testing::free_port(),
            .api_port = testing::free_port()};
  }

  // A core whose engine runs the nodes n1 and n2.
  CoreHandle started_core(const std::vector<node::StandardNode>& nodes = {ss_node("n1"),
                                                                          ss_node("n2")}) {
    CoreHandle core = make_core();
    if (!core) return nullptr;
    auto started = engine_start_entry(*core, start_request(nodes));
    EXPECT_TRUE(started.has_value()) << to_string(started.error());
    return started ? core : nullptr;
  }

  void end_standby_watchdog() { env_.end_standby_watchdog(); }

  static std::uint16_t session_api_port(QueltCore& core) {
    return lock_recover(core.session, "session")->api_port;
  }

  // GET `path` of the engine's control API, with the secret the client
  // knows; the status and the body.
  static std::pair<int, std::string> control_get(std::uint16_t port, std::string path) {
    auto answer = engine::clash_api_client(std::chrono::seconds(2))
                      ->send({.method = "GET", .port = port, .path = std::move(path)});
    if (!answer) return {0, answer.error().message};
    return {answer->status, answer->body};
  }

  // The member the engine's main group uses now.
  static std::string main_group_now(QueltCore& core) {
    const auto [status, body] = control_get(session_api_port(core), "/proxies/PROXY");
    if (status != 200) return "status " + std::to_string(status);
    auto value = json::parse(body);
    return value ? value->value("now", "") : "";
  }

  std::shared_ptr<RecordingGroupState> group_state_ = std::make_shared<RecordingGroupState>();
  TestCoreEnv env_;
  testing::DeadPort hint_port_;  // the fallback control port: nothing answers there
};

}  // namespace quelt::core_testing
