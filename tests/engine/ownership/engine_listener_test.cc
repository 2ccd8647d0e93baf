#include "engine/ownership/engine_listener.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "cli/engine_of_an_earlier_run.h"
#include "engine/engine_launch_record.h"
#include "support/dead_port.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace quelt::engine {
namespace {

class EngineListenerTest : public ::testing::Test {
 protected:
  // Records `launch` as the engine the data directory's program started.
  void record(const RootEngineLaunch& launch) {
    ASSERT_TRUE(write_engine_launch_record(
        data_ / "mihomo", {.process = launch, .mixed_port = 1, .api_port = listener_.port()}));
  }

  ListenerVerdict judge(std::uint16_t port, uid_t uid = ::geteuid()) const {
    return judge_loopback_listener(port, (data_ / "mihomo").c_str(), {.account = uid, .self = uid});
  }

  testing::TempDir data_;
  testing::HttpServer listener_;  // this process's listener
};

TEST_F(EngineListenerTest, OnlyTheSocketOfTheRecordedLiveProcessIsOurEngine) {
  const std::optional<RootEngineLaunch> self = observe_root_launch(::getpid());
  ASSERT_TRUE(self);
  std::filesystem::create_directories(data_ / "mihomo");

  EXPECT_EQ(judge(listener_.port()), ListenerVerdict::SameAccount);  // no record
  record(*self);
  EXPECT_EQ(judge(listener_.port()), ListenerVerdict::OurEngine);
  // Seen from another account, the record is not its own and the listener a stranger's.
  EXPECT_EQ(judge(listener_.port(), ::geteuid() + 1), ListenerVerdict::OtherAccount);

  struct Stale {
    const char* what;
    RootEngineLaunch launch;
  } const stale[] = {
      {"another start time", {.pid = self->pid, .start_ticks = self->start_ticks + 1}},
      {"a dead process", {.pid = 2147483647, .start_ticks = self->start_ticks}},
  };
  for (const Stale& c : stale) {
    SCOPED_TRACE(c.what);
    record(c.launch);
    EXPECT_EQ(judge(listener_.port()), ListenerVerdict::SameAccount);
  }

  const testing::DeadPort dead;
  const std::uint16_t closed_port = dead.port();
  EXPECT_EQ(judge(closed_port), ListenerVerdict::Nothing);
}

// A recorded engine that runs, and another program of the account beside it.
TEST_F(EngineListenerTest, AListenerOfAnotherProcessThanTheRecordedOneIsNotOurs) {
  const cli::EngineOfAnEarlierRun engine(data_.path());
  ASSERT_TRUE(engine.started());
  EXPECT_EQ(judge(engine.api_port()), ListenerVerdict::OurEngine);
  EXPECT_EQ(judge(engine.mixed_port()), ListenerVerdict::OurEngine);
  EXPECT_EQ(judge(listener_.port()), ListenerVerdict::SameAccount);
  EXPECT_EQ(process_holds_socket(engine.engine()->pid(), 1), SocketHolding::DoesNotHold);
}

}  // namespace
}  // namespace quelt::engine
