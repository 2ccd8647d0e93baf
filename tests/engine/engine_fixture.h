#pragma once
// What the engine tests share: a context with a runtime, a geodata ensurer
// that never reaches the network, the machine's tools and shrunk pauses; a
// data directory with the stand-in engine linked as `mihomo`; and start
// parameters whose configuration the stand-in engine accepts.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "engine/engine_context.h"
#include "engine/engine_start_params.h"
#include "engine_double/engine_double_harness.h"
#include "support/temp_dir.h"

namespace quelt::engine::testing_support {

// Pauses short enough for tests, long enough for the stand-in engine to
// start or fail within them.
inline EngineTimings fast_timings() {
  EngineTimings timings;
  timings.pre_start_kill_pause = std::chrono::milliseconds(10);
  timings.retry_pause = std::chrono::milliseconds(20);
  timings.life_check_delay = std::chrono::milliseconds(400);
  timings.exit_monitor_poll = std::chrono::milliseconds(50);
  timings.port_release_poll = std::chrono::milliseconds(20);
  timings.after_kill_pause = std::chrono::milliseconds(20);
  timings.ready_budget = std::chrono::seconds(10);
  timings.ready_poll = std::chrono::milliseconds(50);
  timings.gate_budget = std::chrono::milliseconds(300);
  timings.gate_rescan = std::chrono::milliseconds(50);
  timings.switch_kill_pause = std::chrono::milliseconds(10);
  timings.switch_port_retry = std::chrono::milliseconds(10);
  return timings;
}

class EngineTestContext {
 public:
  // Tests run as root in CI: a TUN start here must never reach the real
  // device node, modprobe, mknod or sudo. The context pretends not to be
  // root and has no sudo; tests that launch TUN inject their own fakes.
  explicit EngineTestContext(EngineTimings timings = fast_timings())
      : context_(std::make_shared<EngineContext>(EngineContext{
            .runtime = runtime_, .geo = geo_, .timings = timings})) {
    context_->tun.effective_uid = [] { return 1000u; };
    context_->tun.device = "/nonexistent/quelt-test/net/tun";
    context_->tools.sudo.clear();
    context_->tools.kill.clear();
    context_->tools.modprobe.clear();
    context_->tools.mknod.clear();
  }

  EngineContext& context() { return *context_; }
  std::shared_ptr<const EngineContext> shared() const { return context_; }

 private:
  runtime::Runtime runtime_;
  geodata::GeoAssetEnsurer geo_{geodata::GeoEnsureOptions{.prefixes = {}}};
  std::shared_ptr<EngineContext> context_;
};

// A binary directory with `mihomo` linking to the stand-in engine, and a
// data directory beside it.
class EngineDirs {
 public:
  EngineDirs() {
    std::filesystem::create_directories(dir_ / "bin");
    std::filesystem::create_symlink(ENGINE_DOUBLE_PATH, binary());
  }
  std::filesystem::path binary() const { return dir_ / "bin" / "mihomo"; }
  std::filesystem::path data_dir() const { return dir_ / "data"; }
  std::filesystem::path root() const { return dir_.path(); }

 private:
  testing::TempDir dir_;
};

// A configuration the stand-in engine serves: one direct node, the mixed
// port and the control API on loopback, optionally a secret.
inline std::string engine_config(std::uint16_t mixed_port, std::uint16_t api_port,
                                 const std::string& secret = {}) {
  std::string text = "mixed-port: " + std::to_string(mixed_port) +
                     "\nexternal-controller: 127.0.0.1:" + std::to_string(api_port) +
                     "\nmode: rule\nproxies:\n  - {name: a, type: direct}\n"
                     "proxy-groups:\n  - {name: PROXY, type: select, proxies: [a]}\n";
  if (!secret.empty()) text += "secret: " + secret + "\n";
  return text;
}

inline EngineStartParams start_params(const EngineDirs& dirs) {
  EngineStartParams params;
  params.mixed_port = testing::free_port();
  params.api_port = testing::free_port();
  params.config_content = engine_config(params.mixed_port, params.api_port);
  params.binary = dirs.binary();
  params.data_dir = dirs.data_dir();
  params.config_path = dirs.data_dir() / "config.yaml";
  return params;
}

// Shrinks the TUN launches' pauses and budgets for tests.
inline void use_fast_tun_timings(EngineTimings& timings) {
  timings.helper_after_sudo_pause = std::chrono::milliseconds(50);
  timings.root_survival_poll = std::chrono::milliseconds(50);
  timings.root_survival_span = std::chrono::milliseconds(200);
  timings.helper_api_budget = std::chrono::seconds(10);
  timings.tun_check_budget = std::chrono::milliseconds(600);
  timings.tun_check_poll = std::chrono::milliseconds(50);
  timings.tun_iface_min_wait = std::chrono::milliseconds(100);
  timings.root_stop_poll = std::chrono::milliseconds(20);
  timings.root_direct_life_check = std::chrono::milliseconds(400);
  timings.tun_device_poll = std::chrono::milliseconds(1);
}

}  // namespace quelt::engine::testing_support
