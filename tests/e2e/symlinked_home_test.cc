// quelt-cli with its home reached through a symlink (`link -> real`), as a
// user whose shells set HOME once through the link and once not: the engine
// a connect started with HOME at the link is one engine of one folder. Run
// with HOME at the real directory, `proxy-port` prints its port, and
// 断开连接 and uninstall each end it before they say "✅".
//
// `uninstall` removes the program file it runs from, so the road runs a
// copy of the program under a name of its own (its data directory is named
// after it).

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "e2e/process_sweep.h"
#include "e2e/screen_session.h"
#include "e2e/stage_road.h"
#include "engine/engine_launch_record.h"
#include "engine/ownership/launch_record.h"
#include "platform/process.h"

namespace quelt::demo {
namespace {


constexpr std::chrono::seconds kSpellingsWait{120};

// Ends the processes started with HOME at `home` (the stage ends those of
// its own HOME only), also when the test failed half-way.
class HomeSweep {
 public:
  explicit HomeSweep(const std::filesystem::path& home) : entry_("HOME=" + home.string()) {}
  ~HomeSweep() { end_processes_with_environment_entry(entry_); }
  HomeSweep(const HomeSweep&) = delete;
  HomeSweep& operator=(const HomeSweep&) = delete;

 private:
  std::string entry_;
};

class SymlinkedHome : public StageRoad {
 protected:
  void SetUp() override {
    StageRoad::SetUp();
    if (HasFatalFailure()) return;
    move_to_program_copy();
    std::filesystem::create_directory_symlink(stage_->home(), link());
    link_sweep_.emplace(link());
  }

  std::filesystem::path link() const { return stage_->root() / "link"; }
  std::filesystem::path data_dir() const { return copy_data_dir(); }

  // The stage's environment with HOME at `home`.
  std::vector<std::pair<std::string, std::string>> env_at(const std::filesystem::path& home) const {
    auto env = stage_->program_env();
    for (auto& [name, value] : env) {
      if (name == "HOME") value = home.string();
    }
    return env;
  }

  // The program run to its main menu with HOME at `home`.
  void start_at(const std::filesystem::path& home) {
    session_ = std::make_unique<ScreenSession>(std::vector<std::string>{program_.string()},
                                               env_at(home));
    ASSERT_TRUE(session_->started());
    ASSERT_TRUE(session_->wait_for_text(kMenuHeading));
  }

  // `PROGRAM COMMAND` with HOME at the real directory, answering nothing.
  process::Output run_at_real_home(std::string_view command) {
    auto ran = process::run({program_.string(), std::string(command)},
                            {.stdin_mode = process::Stdio::null(), .env_set = env_at(stage_->home())},
                            kSpellingsWait);
    if (!ran) {
      ADD_FAILURE() << command << ": " << ran.error().message();
      return {.status = process::ExitStatus::from_wait_status(0xff00)};
    }
    return std::move(*ran);
  }

  // Made once the link's path is known; it goes before the stage does.
  std::optional<HomeSweep> link_sweep_;
};

// The engine of a connect made through the link, each time found by the
// other spelling and ended by one stop: the menu's 断开连接, then uninstall.
TEST_F(SymlinkedHome, TheOtherSpellingFindsTheEngineAndEachStopEndsIt) {
  bool logged_in = false;
  for (const std::string_view stop : {"断开连接", "uninstall"}) {
    SCOPED_TRACE(stop);
    ASSERT_NO_FATAL_FAILURE(start_at(link()));
    if (!logged_in) {
      type_login();
      ASSERT_TRUE(session_->wait_for_text("> 连接代理", kSpellingsWait)) << session_->screen();
      logged_in = true;
    }
    ASSERT_NO_FATAL_FAILURE(connect_and_leave(kSpellingsWait));
    const auto launch = engine::read_engine_launch_record(data_dir() / "mihomo");
    ASSERT_TRUE(launch.has_value());
    const auto runs = [&] {
      return engine::process_still_runs_as(launch->process.pid, launch->process.start_ticks, -1);
    };
    ASSERT_TRUE(runs());

    const process::Output port = run_at_real_home("proxy-port");
    EXPECT_EQ(port.status.code(), 0) << port.err;
    EXPECT_EQ(port.out, fmt::format("{}\n", launch->mixed_port));

    if (stop == "断开连接") {
      ASSERT_NO_FATAL_FAILURE(start_at(stage_->home()));
      ASSERT_TRUE(session_->choose("断开连接", kSpellingsWait)) << session_->screen();
      const auto shown = session_->wait_for_any({"  ✅ 已断开", "断开失败"}, kSpellingsWait);
      EXPECT_EQ(shown, 0u) << session_->screen();
      EXPECT_FALSE(runs()) << "the engine runs on after: " << session_->screen();
      ASSERT_NO_FATAL_FAILURE(quit("退出"));
    } else {
      const process::Output uninstalled = run_at_real_home("uninstall");
      EXPECT_EQ(uninstalled.status.code(), 0) << uninstalled.out << uninstalled.err;
      EXPECT_NE(uninstalled.out.find("  ✅ 引擎已停止\n"), std::string::npos) << uninstalled.out;
      EXPECT_FALSE(runs()) << "the engine runs on after: " << uninstalled.out;
    }
  }
}

}  // namespace
}  // namespace quelt::demo
