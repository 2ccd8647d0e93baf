// The control port taken by another program while the engine loads (mihomo
// opens its controller only after its providers and geodata): quelt-cli on
// a pseudo-terminal, against the stage of the demo, connects on a node
// picked by hand through an engine slow to open its control API. Once the
// engine runs, another program (of this account, or of another) takes the
// control port and answers every request as an engine would. It never
// receives the fresh secret; the connect fails before the user, without
// waiting out the control API's budget, and the run leaves nothing behind.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/demo_stage.h"
#include "e2e/screen_session.h"
#include "e2e/stage_road.h"
#include "engine/controller_secret.h"
#include "engine/engine_launch_record.h"
#include "support/eventually.h"
#include "support/foreign_listener.h"
#include "support/temp_dir.h"

namespace quelt::demo {
namespace {

constexpr std::chrono::seconds kTakenPortWait{120};
// Well within the 30 s the start would give an engine to open its control
// API: a port another program holds ends the start at once.
constexpr std::chrono::seconds kTakenPortNoticed{15};
// Long past the start's wait for the control API: the engine never binds
// it during the road, so the port is the other program's from the spawn on.
constexpr std::string_view kControllerDelayMs = "600000";

class TakenControlPort : public StageRoad {
 protected:
  std::filesystem::path engine_data_dir() const { return stage_->data_dir() / "mihomo"; }

  // The connect's engine runs and has its record (written once it lived
  // through its first moments, before the control API is asked): its
  // control port is the stored one.
  bool connect_engine_runs() const {
    const auto record = engine::read_engine_launch_record(engine_data_dir());
    return record && record->api_port == stage_->api_port();
  }

  // Logs in (on an engine without the delay), then starts the program again
  // and connects on a node picked by hand through an engine slow to open
  // its control API, up to the moment that engine runs. Returns how many
  // times the screen showed the menu before.
  std::size_t connect_through_slow_engine() {
    start();
    type_login();
    EXPECT_TRUE(session_->wait_for_text("> 连接代理", kTakenPortWait)) << session_->screen();
    quit("退出");

    start({{"ENGINE_DOUBLE_API_DELAY_MS", std::string(kControllerDelayMs)}});
    const std::size_t menus = session_->count(kMenuHeading);
    for (std::string_view label :
         {"连接代理", "否 (系统代理模式)", "规则模式", stage_->node_names()[0].c_str()}) {
      EXPECT_TRUE(session_->choose(label, kTakenPortWait)) << label << "\n" << session_->screen();
    }
    EXPECT_TRUE(testing::eventually([&] { return connect_engine_runs(); }, kTakenPortWait))
        << session_->screen();
    return menus;
  }

  // The secret the start gave the engine.
  std::optional<std::string> issued_secret() const {
    const auto secret = engine::parse_controller_secret(testing::read_text_file(
        engine_data_dir() / std::string(engine::kControllerSecretFileName)));
    if (!secret || secret->api_port != stage_->api_port()) return std::nullopt;
    return secret->secret;
  }
};

TEST_F(TakenControlPort, TheProgramHoldingItNeverSeesTheSecretAndTheConnectFails) {
  const std::size_t menus = connect_through_slow_engine();
  ASSERT_FALSE(HasFailure());
  testing::ForeignListener other_program(stage_->api_port());
  ASSERT_TRUE(other_program.listening()) << "127.0.0.1:" << stage_->api_port() << " is taken";
  const std::optional<std::string> secret = issued_secret();
  ASSERT_TRUE(secret.has_value());

  const std::vector<std::string> rows = rows_until_menu(menus, kTakenPortNoticed);
  EXPECT_EQ(rows_holding(rows, "❌ 引擎启动失败"), 1u) << session_->screen();
  EXPECT_EQ(rows_holding(rows, "✅"), 0u) << session_->screen();
  quit_leaving_nothing();

  for (const std::string& head : other_program.heads()) {
    EXPECT_EQ(head.find("Authorization"), std::string::npos) << head;
    EXPECT_EQ(head.find(*secret), std::string::npos) << head;
  }
}

TEST_F(TakenControlPort, AnotherAccountsProgramHoldingItIsNamedAndSentNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "listening as another account needs root";
  const std::size_t menus = connect_through_slow_engine();
  ASSERT_FALSE(HasFailure());
  testing::ForeignAccountListener other_account(stage_->api_port());
  ASSERT_TRUE(other_account.listening()) << "127.0.0.1:" << stage_->api_port() << " is taken";

  const std::vector<std::string> rows = rows_until_menu(menus, kTakenPortNoticed);
  EXPECT_EQ(
      rows_holding(rows, fmt::format("  ❌ 引擎启动失败: 端口 {} 已被占用", stage_->api_port())), 1u)
      << session_->screen();
  EXPECT_EQ(rows_holding(rows, "✅"), 0u) << session_->screen();
  quit_leaving_nothing();

  EXPECT_TRUE(other_account.heads().empty()) << other_account.heads().front();
}

}  // namespace
}  // namespace quelt::demo
