#pragma once
// The stand-in engine as users run mihomo given low ports without sudo: a
// copy given cap_net_bind_service+ep, run as another account (kForeignUid)
// from a configuration file, and recorded in its data directory as that
// account's engine. Its descriptors are closed even to that account, so
// tests look at it as that account does (as_foreign_account). Needs root,
// setcap and setpriv: after start(), skip_reason() says why it is not
// running otherwise.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine_fixture.h"
#include "engine/engine_launch_record.h"
#include "engine/ownership/loopback_listener.h"
#include "engine_double/engine_double_harness.h"
#include "platform/process.h"
#include "support/eventually.h"
#include "support/file_capabilities.h"
#include "support/foreign_account.h"
#include "support/temp_dir.h"

namespace quelt::engine::testing_support {

class CapableEngine {
 public:
  // A failure on the way fails the current test.
  void start() {
    testing::open_to_other_accounts(dir_.path());
    std::filesystem::create_directories(engine_dir());
    const auto copied = testing::copy_with_capabilities(ENGINE_DOUBLE_PATH, dir_ / "mihomo",
                                                        "cap_net_bind_service+ep");
    if (!copied) {
      skip_reason_ = copied.error();
      return;
    }
    const auto command = testing::foreign_account_command({(dir_ / "mihomo").string(), "-f",
                                                           (dir_ / "config.yaml").string(), "-d",
                                                           engine_dir().string()});
    if (!command) {
      skip_reason_ = "setpriv is not installed (util-linux)";
      return;
    }
    for (const auto& owned : {engine_dir().parent_path(), engine_dir()}) {
      ASSERT_EQ(::chown(owned.c_str(), testing::kForeignUid, testing::kForeignUid), 0);
    }
    testing::write_text_file(dir_ / "config.yaml", engine_config(mixed_port_, api_port_));
    auto spawned = process::spawn(*command, {.stdin_mode = process::Stdio::null(),
                                             .stdout_mode = process::Stdio::null(),
                                             .stderr_mode = process::Stdio::null()});
    ASSERT_TRUE(spawned) << spawned.error().message();
    process_.emplace(std::move(*spawned));
    ASSERT_TRUE(testing::eventually([&] {
      return loopback_listener_owner(api_port_).found && loopback_listener_owner(mixed_port_).found;
    })) << "the engine given capabilities did not listen";
    const auto record = observe_engine_launch(process_->pid(), mixed_port_, api_port_);
    ASSERT_TRUE(record);
    ASSERT_TRUE(write_engine_launch_record(engine_dir(), *record));
    const std::filesystem::path record_file = engine_dir() / kEngineLaunchRecordFile;
    ASSERT_EQ(::chown(record_file.c_str(), testing::kForeignUid, testing::kForeignUid), 0);
    recorded_ = true;
  }

  // Why the machine cannot run it (empty where it can).
  const std::string& skip_reason() const { return skip_reason_; }
  // Running and recorded (a failure on the way was reported to the test).
  bool recorded() const { return recorded_; }
  pid_t pid() const { return process_ ? process_->pid() : -1; }
  std::uint16_t api_port() const { return api_port_; }
  std::uint16_t mixed_port() const { return mixed_port_; }
  // "{data dir}/mihomo": the engine's data directory, holding its record.
  std::filesystem::path engine_dir() const { return dir_ / "data" / "mihomo"; }

 private:
  testing::TempDir dir_;
  std::uint16_t api_port_ = testing::free_port();
  std::uint16_t mixed_port_ = testing::free_port();
  std::string skip_reason_;
  bool recorded_ = false;
  std::optional<process::Child> process_;  // setpriv, which becomes the engine
};

}  // namespace quelt::engine::testing_support
