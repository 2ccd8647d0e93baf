#include "engine/ownership/engine_listener.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "cli/engine_of_an_earlier_run.h"
#include "engine/capable_engine.h"
#include "engine/engine_launch_record.h"
#include "engine/ownership/loopback_listener.h"
#include "support/dead_port.h"
#include "support/engine_stand_in.h"
#include "support/foreign_account.h"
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
  std::filesystem::create_directories(data_ / "mihomo");
  // Launched for the engine folder, holding this process's listener.
  testing::EngineStandIn engine(data_ / "mihomo", {.held_port = listener_.port()});
  ASSERT_TRUE(engine.started());
  const std::optional<RootEngineLaunch> self = observe_root_launch(engine.pid());
  ASSERT_TRUE(self);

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

// Seen by the account of an engine given capabilities, which may read
// neither that engine's descriptors nor those of root's processes (this
// test's): a listener counts as such a process's when its socket is of the
// account the process runs as, and never when it is another account's.
class UnreadableDescriptors : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_.start();
    if (!engine_.skip_reason().empty()) GTEST_SKIP() << engine_.skip_reason();
    ASSERT_TRUE(engine_.recorded());
  }

  template <class Verdict>
  static std::optional<Verdict> seen_by_engine_account(const std::function<Verdict()>& look) {
    const std::optional<int> seen =
        testing::as_foreign_account([&] { return static_cast<int>(look()); });
    if (!seen) return std::nullopt;
    return static_cast<Verdict>(*seen);
  }

  testing_support::CapableEngine engine_;
  testing::HttpServer root_listener_;  // a listener of this process, root's
};

TEST_F(UnreadableDescriptors, AListenerIsTheProcesssWhenItsSocketIsOfTheProcesssAccount) {
  const pid_t root_process = ::getpid();
  for (const auto& [pid, port] :
       {std::pair<std::int64_t, std::uint16_t>{engine_.pid(), engine_.api_port()},
        {root_process, root_listener_.port()}}) {
    const std::uint64_t inode = loopback_listener_owner(port).inode;
    EXPECT_EQ(seen_by_engine_account<SocketHolding>(
                  [&, pid = pid] { return process_holds_socket(pid, inode); }),
              SocketHolding::CannotTell)
        << pid;
  }

  struct Row {
    const char* what;
    std::int64_t pid;
    std::uint16_t port;
    PortListener seen;
  } const rows[] = {
      {"the engine's own port", engine_.pid(), engine_.api_port(), PortListener::Process},
      {"root's port, for the engine", engine_.pid(), root_listener_.port(), PortListener::Another},
      {"root's port, for root's process", root_process, root_listener_.port(),
       PortListener::Process},
      {"the engine's port, for root's process", root_process, engine_.api_port(),
       PortListener::Another},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(seen_by_engine_account<PortListener>(
                  [&] { return listener_of_process(row.port, row.pid); }),
              row.seen);
  }
}

TEST_F(UnreadableDescriptors, TheRecordedEngineIsOursOnItsAccountsListenersOnly) {
  const RecordOwners owners{.account = testing::kForeignUid, .self = testing::kForeignUid};
  const std::string engine_dir = engine_.engine_dir().string();
  struct Row {
    const char* what;
    std::uint16_t port;
    ListenerVerdict verdict;
  } const rows[] = {
      {"its control port", engine_.api_port(), ListenerVerdict::OurEngine},
      {"its mixed port", engine_.mixed_port(), ListenerVerdict::OurEngine},
      {"root's port", root_listener_.port(), ListenerVerdict::OtherAccount},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(seen_by_engine_account<ListenerVerdict>(
                  [&] { return judge_loopback_listener(row.port, engine_dir.c_str(), owners); }),
              row.verdict);
  }
}

}  // namespace
}  // namespace quelt::engine
