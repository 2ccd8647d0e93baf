#include "core/lifecycle/our_engine_port.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "cli/engine_of_an_earlier_run.h"
#include "core/lifecycle/engine_data_dir.h"
#include "core/started_core.h"
#include "engine/api_port_hint.h"
#include "engine/controller_secret.h"
#include "engine/engine_launch_record.h"
#include "support/dead_port.h"
#include "support/engine_stand_in.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace quelt {
namespace {

using testing::HttpServer;

class OurEnginePortTest : public core_testing::StartedCoreTest {
 protected:
  static std::filesystem::path engine_dir(QueltCore& core) {
    return engine_data_dir(core, engine::EngineType::Mihomo);
  }
  static void set_session_port(QueltCore& core, std::uint16_t port) {
    lock_recover(core.session, "session")->api_port = port;
  }
  // A listener on a port for which this process records no control secret:
  // the record is the whole binary's, and an earlier test's engine may have
  // had the port the kernel hands out now. Ports that have one are held
  // meanwhile, so that the kernel hands out others.
  static std::unique_ptr<HttpServer> listener_without_a_secret() {
    std::vector<std::unique_ptr<HttpServer>> passed;
    auto server = std::make_unique<HttpServer>();
    while (engine::controller_secret_for(server->port())) {
      passed.push_back(std::move(server));
      server = std::make_unique<HttpServer>();
    }
    return server;
  }
};

TEST_F(OurEnginePortTest, TheCoresOwnRunningEngineGivesTheSessionPort) {
  const CoreHandle core = started_core();
  ASSERT_NE(core, nullptr);
  const std::uint16_t port = session_api_port(*core);
  engine::set_api_port_hint(0);
  EXPECT_EQ(our_engine_api_port(*core), port);
  EXPECT_EQ(engine::api_port_hint(), port);
}

// The engine an earlier run left running moved off the port another program
// of this account holds; only the recorded engine's own listener counts.
TEST_F(OurEnginePortTest, OnlyTheRecordedEnginesListenerCounts) {
  const CoreHandle core = make_core();
  ASSERT_NE(core, nullptr);
  HttpServer other;  // a listener of this test process, not recorded
  const cli::EngineOfAnEarlierRun engine(engine_dir(*core).parent_path());
  ASSERT_TRUE(engine.started());

  const testing::DeadPort nothing_listens;
  struct Case {
    const char* what;
    std::uint16_t session_port;
  } const cases[] = {
      {"the session names the other program's port", other.port()},
      {"the session names a port where nothing listens", nothing_listens.port()},
      {"the session names the engine's port", engine.api_port()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    set_session_port(*core, c.session_port);
    engine::set_api_port_hint(other.port());
    EXPECT_EQ(our_engine_api_port(*core), engine.api_port());
    EXPECT_EQ(engine::api_port_hint(), engine.api_port());
  }
}

TEST_F(OurEnginePortTest, WithoutALiveRecordedEngineNoPortCounts) {
  const CoreHandle core = make_core();
  ASSERT_NE(core, nullptr);
  const auto other = listener_without_a_secret();
  set_session_port(*core, other->port());
  // Launched for the engine folder and holding the listener.
  testing::EngineStandIn holder(engine_dir(*core), {.held_port = other->port()});
  ASSERT_TRUE(holder.started());
  const std::optional<engine::EngineLaunchRecord> self =
      engine::observe_engine_launch(holder.pid(), other->port(), other->port());
  ASSERT_TRUE(self);

  struct Case {
    const char* what;
    std::optional<engine::EngineLaunchRecord> record;
  } const cases[] = {
      {"no record", std::nullopt},
      {"a record of a process that is gone",
       engine::EngineLaunchRecord{.process = {.pid = 2147483647, .start_ticks = 1},
                                  .mixed_port = other->port(),
                                  .api_port = other->port()}},
      {"a record of another start time",
       engine::EngineLaunchRecord{
           .process = {.pid = self->process.pid, .start_ticks = self->process.start_ticks + 1},
           .mixed_port = other->port(),
           .api_port = other->port()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.record) {
      ASSERT_TRUE(engine::write_engine_launch_record(engine_dir(*core), *c.record));
    }
    engine::set_api_port_hint(other->port());
    EXPECT_EQ(our_engine_api_port(*core), 0);
    EXPECT_EQ(engine::api_port_hint(), 0);
  }
  // The same listener counts once the record names its live process, and the
  // secret kept beside the engine's data reaches the control client.
  EXPECT_FALSE(engine::controller_secret_for(other->port()).has_value());
  const std::string secret(64, 'a');
  testing::write_text_file(
      engine_dir(*core) / engine::kControllerSecretFileName,
      fmt::format(R"({{"api_port":{},"secret":"{}"}})", other->port(), secret));
  ASSERT_TRUE(engine::write_engine_launch_record(engine_dir(*core), *self));
  EXPECT_EQ(our_engine_api_port(*core), other->port());
  EXPECT_EQ(engine::controller_secret_for(other->port()), secret);

  // A port only the front end named (a root engine records none) is judged
  // the same way.
  set_session_port(*core, testing::free_port());
  ASSERT_TRUE(
      engine::write_engine_launch_record(engine_dir(*core), {.process = self->process,
                                                             .mixed_port = testing::free_port(),
                                                             .api_port = testing::free_port()}));
  engine::set_api_port_hint(other->port());
  EXPECT_EQ(our_engine_api_port(*core), other->port());
  EXPECT_TRUE(other->requests().empty());
}

}  // namespace
}  // namespace quelt
