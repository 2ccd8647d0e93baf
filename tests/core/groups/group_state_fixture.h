#pragma once
// A test core with the core's own proxy-group state (files in the test's
// data directory) whose recorded control port names a server the test
// chooses: the stand-in engine running a configuration with the group
// shapes a provider sends, or a scripted HTTP server. The remote-rule
// breaker, process-wide, is put back at the end.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/group_state_seam.h"
#include "core/groups/group_selection_store.h"
#include "core/lifecycle/engine_data_dir.h"
#include "core/started_core.h"
#include "engine/engine_launch_record.h"
#include "engine_double/engine_double_harness.h"
#include "foundation/process_slots.h"
#include "foundation/storage_crypto.h"
#include "rules/remote_rule_state.h"
#include "support/engine_stand_in.h"
#include "support/temp_dir.h"

namespace quelt::core_testing {

// Nodes n1 and n2; a main group under its emoji name and no "PROXY"; a
// url-test, a fallback and a pre-proxy group; a selector of groups. The
// stand-in adds its own GLOBAL selector.
inline std::string stand_in_groups_config(std::uint16_t api_port) {
  return fmt::format(R"(mixed-port: {}
external-controller: 127.0.0.1:{}
mode: rule
proxies:
  - {{name: n1, type: ss, server: 127.0.0.2, port: 1, cipher: aes-128-gcm, password: pw}}
  - {{name: n2, type: ss, server: 127.0.0.2, port: 2, cipher: aes-128-gcm, password: pw}}
proxy-groups:
  - {{name: "🚀 节点选择", type: select, proxies: [n1, n2, DIRECT, REJECT, PreProxy-x]}}
  - {{name: auto, type: url-test, proxies: [n1, n2]}}
  - {{name: backup, type: fallback, proxies: [n2, n1]}}
  - {{name: PreProxy-x, type: select, proxies: [n1]}}
  - {{name: Streaming, type: select, proxies: ["🚀 节点选择", auto, DIRECT]}}
rules:
  - MATCH,🚀 节点选择
)",
                     testing::free_port(), api_port);
}

class GroupStateTest : public StartedCoreTest {
 protected:
  void TearDown() override {
    set_breaker_reason("");
    StartedCoreTest::TearDown();
  }

  // A core with the real proxy-group state; its session records `api_port`
  // and the launch record names the listener there as an engine of an
  // earlier run: the stand-in of start_stand_in on its port, else a process
  // launched for the engine folder that holds this test process's listener
  // there, if any (whose server then passes for that engine).
  CoreHandle core_on_port(std::uint16_t api_port,
                          const std::function<void(CoreOptions&)>& adjust = {}) {
    CoreHandle core = make_core([&](CoreOptions& options) {
      options.group_state = nullptr;
      if (adjust) adjust(options);
    });
    if (!core) return core;
    lock_recover(core->session, "session")->api_port = api_port;
    if (api_port == 0) return core;
    if (api_port != stand_in_port_) {
      const std::uint16_t served = testing::this_process_listens_on(api_port) ? api_port : 0;
      holder_ = std::make_unique<testing::EngineStandIn>(
          engine_folder(), testing::EngineStandIn::Options{.held_port = served});
    }
    const std::int64_t pid = api_port == stand_in_port_ ? stand_in_pid_ : holder_->pid();
    const auto record = engine::observe_engine_launch(pid, api_port, api_port);
    EXPECT_TRUE(record);
    if (record) {
      EXPECT_TRUE(engine::write_engine_launch_record(
          engine_data_dir(*core, engine::EngineType::Mihomo), *record));
    }
    return core;
  }

  // The stand-in engine on a fresh control port, answering.
  std::unique_ptr<testing::EngineDouble> start_stand_in() {
    stand_in_port_ = testing::free_port();
    auto engine =
        testing::EngineDouble::start(stand_in_groups_config(stand_in_port_), {}, engine_folder());
    if (engine) {
      EXPECT_TRUE(engine->wait_for_line(
          fmt::format("RESTful API listening at: 127.0.0.1:{}", stand_in_port_)));
      stand_in_pid_ = engine->pid();
    }
    return engine;
  }

  std::filesystem::path store_path() const { return env_.data_dir() / "group_selections.json"; }
  void write_store(const GroupSelections& selections) {
    json::Value object = json::Value::object();
    for (const auto& [group, member] : selections) object[group] = member;
    testing::write_text_file(store_path(), *encrypt_for_storage(json::dump(object)));
  }
  // The store as the program reads it; empty when there is none.
  GroupSelections stored() const {
    if (!std::filesystem::exists(store_path())) return {};
    auto parsed =
        parse_group_selections(decrypt_for_storage(testing::read_text_file(store_path())));
    EXPECT_TRUE(parsed.has_value());
    return parsed.value_or(GroupSelections{});
  }

  // Trips ("ui_rrule_reason_engine_reject") or resets ("") the process's
  // remote-rule breaker.
  static void set_breaker_reason(std::string reason) {
    *lock_recover(remote_rule_disabled_slot(), kRemoteRuleDisabledLockName) = std::move(reason);
  }

  // The core's engine folder, where a launch of an engine of ours points.
  std::filesystem::path engine_folder() const {
    return engine_data_dir(env_.data_dir().string(), engine::EngineType::Mihomo);
  }

  std::uint16_t stand_in_port_ = 0;
  std::int64_t stand_in_pid_ = 0;
  std::unique_ptr<testing::EngineStandIn> holder_;
};

}  // namespace quelt::core_testing
