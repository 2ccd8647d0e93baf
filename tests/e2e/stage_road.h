#pragma once
// A test fixture on the stage of the demo: quelt-cli on a pseudo-terminal,
// driven as a user drives it (demo_stage.h, screen_session.h).

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/demo_stage.h"
#include "e2e/screen_session.h"

namespace quelt::demo {

class StageRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = DemoStage::create({.cli = QUELT_CLI_PROGRAM, .engine = ENGINE_DOUBLE_PATH});
    ASSERT_TRUE(made.has_value()) << made.error();
    stage_ = std::move(*made);
  }

  // The program started, up to its main menu.
  void start() {
    session_ = std::make_unique<ScreenSession>(std::vector<std::string>{stage_->cli().string()},
                                               stage_->program_env());
    ASSERT_TRUE(session_->started());
    ASSERT_TRUE(session_->wait_for_text("主菜单"));
  }

  void answer(std::string_view prompt, std::string_view text) {
    ASSERT_TRUE(session_->wait_for_text(prompt)) << session_->screen();
    session_->type(std::string(text) + "\r");
  }

  // Chooses `label` and waits for the program to end with 0.
  void quit(std::string_view label) {
    ASSERT_TRUE(session_->choose(label));
    const auto status = session_->wait_exit();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->success());
  }

  std::unique_ptr<DemoStage> stage_;
  std::unique_ptr<ScreenSession> session_;
};

}  // namespace quelt::demo
