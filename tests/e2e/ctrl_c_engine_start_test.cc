// Ctrl+C while 测速 starts its engine, against the stage of the demo: after
// 停止后台引擎 nothing answers, so the delay test starts an engine of its
// own, whose control API here never comes up (the start stays in flight).
// Interrupted as soon as that engine is spawned, before any record names
// it, and again once its launch is recorded, the program cleans up within
// its 5 s and ends with 130, and nothing of the home runs afterwards; an
// engine another program of the same home launched for the same folder
// (another menu's) keeps running. Run as the test's account and, through
// setpriv, as an ordinary one.

#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "e2e/demo_stage.h"
#include "e2e/process_sweep.h"
#include "e2e/screen_session.h"
#include "e2e/stage_road.h"
#include "engine/engine_launch_record.h"
#include "engine/launched_processes.h"
#include "support/engine_stand_in.h"
#include "support/eventually.h"
#include "support/foreign_account.h"
#include "support/temp_dir.h"

namespace quelt::demo {
namespace {

constexpr std::chrono::seconds kStartRoadWait{120};
// Bounds only a hang: the log watchdog of an ended engine goes within 2 s.
constexpr std::chrono::seconds kLeftoverWait{30};

// Where the start in flight is when Ctrl+C comes.
enum class Moment {
  Spawned,   // the engine runs, and no record names it yet
  Recorded,  // its launch is on record; its control API still silent
};

enum class Account { Tests, Ordinary };

struct Interruption {
  Moment moment;
  Account account;
};

std::string interruption_name(const ::testing::TestParamInfo<Interruption>& info) {
  return std::string(info.param.moment == Moment::Spawned ? "Spawned" : "Recorded") +
         (info.param.account == Account::Tests ? "AsTestsAccount" : "AsOrdinaryAccount");
}

class CtrlCAtEngineStart : public StageRoad, public ::testing::WithParamInterface<Interruption> {
 protected:
  std::filesystem::path engine_dir() const { return stage_->data_dir() / "mihomo"; }

  std::uint32_t account_uid() const {
    return GetParam().account == Account::Tests ? ::geteuid() : testing::kForeignUid;
  }

  // The engines launched for the home's engine folder that run now.
  std::vector<engine::LaunchedProcess> home_engines() const {
    const std::uint32_t uid = account_uid();
    return engine::processes_launched_for(engine_dir(), {&uid, 1}).value();
  }

  // From now on the engine file starts an engine whose control API never
  // listens, under the same path (it is the same program to every check).
  void hold_engine_api() {
    const std::filesystem::path engine = stage_->engine_path();
    std::filesystem::rename(engine, engine.string() + "-real");
    testing::write_text_file(
        engine,
        "#!/bin/bash\n"
        "ENGINE_DOUBLE_API_DELAY_MS=3600000 exec -a \"$0\" \"$0-real\" \"$@\"\n");
    std::filesystem::permissions(
        engine, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                    std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                    std::filesystem::perms::others_exec);
  }

  // Waits until the start in flight has reached `moment`.
  bool await(Moment moment) const {
    return testing::eventually(
        [&] {
          const auto engines = home_engines();
          if (engines.size() != 1) return false;
          if (moment == Moment::Spawned) return true;
          const auto record = engine::read_engine_launch_record(engine_dir());
          return record && record->process.pid == engines.front().launch.pid;
        },
        kStartRoadWait);
  }
};

TEST_P(CtrlCAtEngineStart, EndsTheEngineItSpawnedAndLeavesAnotherMenusEngine) {
  if (GetParam().account == Account::Ordinary) {
    const std::string why_not = hand_stage_to_foreign_account();
    if (!why_not.empty()) GTEST_SKIP() << why_not;
  }
  start();
  type_login();
  ASSERT_TRUE(session_->wait_for_text("  排名:", kStartRoadWait)) << session_->screen();
  ASSERT_TRUE(session_->choose("停止后台引擎", kStartRoadWait)) << session_->screen();
  ASSERT_TRUE(session_->wait_for_text("  ✅ 后台引擎已停止", kStartRoadWait)) << session_->screen();
  ASSERT_TRUE(home_engines().empty());

  hold_engine_api();
  ASSERT_TRUE(session_->choose("测速", kStartRoadWait)) << session_->screen();
  ASSERT_TRUE(await(GetParam().moment)) << session_->screen();

  // Another menu's engine for the same folder, which no record names.
  std::optional<testing::EngineStandIn> own_stand_in;
  std::optional<testing::ForeignProcess> foreign_stand_in;
  pid_t other_engine = -1;
  if (GetParam().account == Account::Tests) {
    own_stand_in.emplace(engine_dir());
    ASSERT_TRUE(own_stand_in->started());
    other_engine = own_stand_in->pid();
  } else {
    foreign_stand_in.emplace(testing::stand_in_arguments(engine_dir()));
    ASSERT_TRUE(foreign_stand_in->available());
    other_engine = foreign_stand_in->pid();
  }

  session_->type("\x03");
  const auto status = session_->wait_exit(kStartRoadWait);
  ASSERT_TRUE(status.has_value()) << session_->screen();
  EXPECT_EQ(status->code(), 130);
  const std::string screen = session_->screen();
  EXPECT_NE(screen.find("  正在清理后台引擎（最多 5 秒"), std::string::npos) << screen;
  EXPECT_NE(screen.find("  已退出"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("清理超时"), std::string::npos) << screen;

  // The engine's log watchdog, a shell, notices within its pause that the
  // engine is gone.
  const bool nothing_left =
      testing::eventually([&] { return stage_->running_processes().empty(); }, kLeftoverWait);
  std::vector<std::string> left;
  for (const pid_t pid : stage_->running_processes()) left.push_back(describe_process(pid));
  EXPECT_TRUE(nothing_left) << "still running: " << ::testing::PrintToString(left);
  EXPECT_TRUE(own_stand_in ? own_stand_in->running() : foreign_stand_in->running())
      << "another menu's engine " << other_engine << " was ended";
}

INSTANTIATE_TEST_SUITE_P(Moments, CtrlCAtEngineStart,
                         ::testing::Values(Interruption{Moment::Spawned, Account::Tests},
                                           Interruption{Moment::Recorded, Account::Tests},
                                           Interruption{Moment::Spawned, Account::Ordinary},
                                           Interruption{Moment::Recorded, Account::Ordinary}),
                         interruption_name);

}  // namespace
}  // namespace quelt::demo
