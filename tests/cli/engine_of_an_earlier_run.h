#pragma once
// The engine a run of the program would have left behind, as the front end
// recognises it (engine/ownership/engine_listener.h, api_health.h): launched
// for the engine folder "{data_dir}/mihomo", by the launch record every start
// leaves there (its PID, start time and ports) and, for the control API, the
// secret file beside it.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "engine/controller_secret.h"
#include "engine/engine_launch_record.h"
#include "engine_double/engine_double_harness.h"
#include "support/engine_stand_in.h"
#include "support/temp_dir.h"

namespace quelt::cli {

// A stand-in engine launched for the data directory's engine folder and
// holding this test process's listener on `port` (testing::EngineStandIn),
// recorded as the engine of an earlier run, for tests that only look: the
// listener passes the check while this process serves it. A program that
// stops its engine ends the stand-in. Null (the test failed) when it could
// not be set up.
inline std::unique_ptr<testing::EngineStandIn> record_stand_in_as_engine(
    const std::filesystem::path& data_dir, std::uint16_t port) {
  const std::filesystem::path engine_dir = data_dir / "mihomo";
  std::filesystem::create_directories(engine_dir);
  auto engine = std::make_unique<testing::EngineStandIn>(
      engine_dir, testing::EngineStandIn::Options{.held_port = port});
  const auto record =
      engine->started() ? engine::observe_engine_launch(engine->pid(), port, port) : std::nullopt;
  if (!record || !engine::write_engine_launch_record(engine_dir, *record)) {
    ADD_FAILURE() << "recording the stand-in engine";
    return nullptr;
  }
  return engine;
}

// The stand-in engine started with a fresh control secret and recorded; a
// stop ends it.
class EngineOfAnEarlierRun {
 public:
  // Started and recorded, with the stand-in engine's knobs in `env`; check
  // started() (a failure is reported to the current test).
  explicit EngineOfAnEarlierRun(const std::filesystem::path& data_dir,
                                testing::EngineDouble::Env env = {})
      : engine_dir_(data_dir / "mihomo") {
    const std::filesystem::path& engine_dir = engine_dir_;
    const auto secret = engine::issue_controller_secret(engine_dir, api_port_);
    if (!secret) {
      ADD_FAILURE() << "issuing a secret: " << engine::to_string(secret.error());
      return;
    }
    engine_ = testing::EngineDouble::start(
        fmt::format("mixed-port: {}\nexternal-controller: 127.0.0.1:{}\nsecret: {}\n", mixed_port_,
                    api_port_, secret->secret),
        std::move(env), engine_dir);
    if (!engine_ ||
        !engine_->wait_for_line(fmt::format("RESTful API listening at: 127.0.0.1:{}", api_port_)) ||
        !engine_->wait_for_line(
            fmt::format("Mixed(http+socks) proxy listening at: 127.0.0.1:{}", mixed_port_))) {
      ADD_FAILURE() << "the stand-in engine did not start";
      engine_.reset();
      return;
    }
    const auto record = engine::observe_engine_launch(engine_->pid(), mixed_port_, api_port_);
    if (!record || !engine::write_engine_launch_record(engine_dir, *record)) {
      ADD_FAILURE() << "recording the launch";
      engine_.reset();
    }
  }

  // As another quelt-cli of this account leaves this process after it
  // restarted the engine: this process holds an earlier secret, and the
  // file beside the engine holds a later start's; the engine refuses both.
  void refuse_this_process() const {
    engine::record_controller_secret(api_port_, std::string(64, 'a'), engine_dir_);
    testing::write_text_file(
        engine_dir_ / engine::kControllerSecretFileName,
        fmt::format(R"({{"api_port":{},"secret":"{}"}})", api_port_, std::string(64, 'c')));
  }

  bool started() const { return engine_ != nullptr; }
  std::uint16_t api_port() const { return api_port_; }
  std::uint16_t mixed_port() const { return mixed_port_; }
  // Null when it did not start.
  testing::EngineDouble* engine() const { return engine_.get(); }

 private:
  std::filesystem::path engine_dir_;
  std::uint16_t api_port_ = testing::free_port();
  std::uint16_t mixed_port_ = testing::free_port();
  std::unique_ptr<testing::EngineDouble> engine_;
};

}  // namespace quelt::cli
