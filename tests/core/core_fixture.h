#pragma once
// A core for tests: fresh statics, a recording telemetry slot, a crash
// circuit of its own, the logger left alone, shrunk engine pauses, a
// geodata ensurer that never reaches the network, QUELT_DETACH unset, and a
// temporary directory holding the data directory and the stand-in engine
// linked as `mihomo` (also first on PATH). Destroying it stops the engine
// and waits for the standby watchdog thread to end.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/core_creation.h"
#include "core/core_options.h"
#include "core/core_statics.h"
#include "core/quelt_core.h"
#include "engine/crash_circuit.h"
#include "engine/engine_fixture.h"
#include "support/env_guard.h"
#include "support/telemetry_recorder.h"
#include "support/temp_dir.h"

namespace quelt::core_testing {

class TestCoreEnv {
 public:
  TestCoreEnv() : detach_("QUELT_DETACH", std::nullopt), path_("PATH", path_with_bin()) {
    recorder_.start();
  }

  // Options wired to this environment's statics, telemetry and circuit.
  CoreOptions options() {
    CoreOptions options;
    options.statics = &statics_;
    options.telemetry = &recorder_.guard();
    options.crash_circuit = &crash_circuit_;
    options.init_logger = [](const LoggerConfig&) {};
    options.engine_timings = engine::testing_support::fast_timings();
    options.geo = geodata::GeoEnsureOptions{.prefixes = {}};
    // Test programs run side by side: a standby engine searching upwards
    // from the usual ports could pick the same port as another test's in
    // the moment between the search and its bind, and a port the kernel
    // hands out may be another program's by then. free_port() gives ports
    // neither can take.
    options.standby.find_free_port = [](std::uint16_t) {
      return std::optional<std::uint16_t>(testing::free_port());
    };
    options.pre_proxy_manager.pick_api_port = [] { return std::optional(testing::free_port()); };
    // A standby engine's idle watchdog looks often, so that the end of the
    // environment need not wait long for it, and never finds it idle.
    options.standby.idle_tick = std::chrono::milliseconds(10);
    options.standby.idle_limit = std::chrono::hours(1);
    // The machine's own places never hold the engine a test expects.
    options.engine_search = {};
    return options;
  }

  // A core on data_dir() with options() changed by `adjust`; fails the test
  // when creation fails.
  CoreHandle create(const std::function<void(CoreOptions&)>& adjust = {}) {
    CoreOptions opts = options();
    if (adjust) adjust(opts);
    auto core = create_quelt_core(data_dir().string(), false, "", "", std::move(opts));
    EXPECT_TRUE(core.has_value());
    if (!core) return nullptr;
    cores_.push_back(*core);
    return *core;
  }

  std::filesystem::path data_dir() const { return dir_ / "data"; }
  std::filesystem::path engine_binary() const { return bin_dir() / "mihomo"; }
  CoreStatics& statics() { return statics_; }
  testing::TelemetryRecorder& telemetry() { return recorder_; }
  const testing::TempDir& dir() const { return dir_; }

  // Lets an idle watchdog thread of the standby engine end and waits for
  // its last pass: the thread borrows these statics, which in the program
  // live as long as the process but here end with the environment.
  void end_standby_watchdog() {
    statics_.standby_state.lock_plain()->active = false;
    while (statics_.standby_state.lock_plain()->watchdog_running) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::lock_guard passes_done(statics_.engine_lifecycle_lock);
  }

  ~TestCoreEnv() {
    for (const CoreHandle& core : cores_) (void)core->read_engine()->stop();
    end_standby_watchdog();
  }

 private:
  std::filesystem::path bin_dir() const { return dir_ / "bin"; }

  std::string path_with_bin() {
    std::filesystem::create_directories(bin_dir());
    std::filesystem::create_directories(data_dir());
    std::filesystem::create_symlink(ENGINE_DOUBLE_PATH, engine_binary());
    const char* old = std::getenv("PATH");
    return bin_dir().string() + (old ? std::string(":") + old : std::string());
  }

  testing::TempDir dir_;
  testing::EnvGuard detach_;
  testing::EnvGuard path_;
  CoreStatics statics_;
  testing::TelemetryRecorder recorder_;
  engine::CrashCircuit crash_circuit_;
  std::vector<CoreHandle> cores_;  // stopped at the end
};

}  // namespace quelt::core_testing
