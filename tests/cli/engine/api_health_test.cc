#include "cli/engine/api_health.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>

#include "engine/controller_secret.h"
#include "engine/engine_launch_record.h"
#include "engine_of_an_earlier_run.h"
#include "platform/net.h"
#include "support/dead_port.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace quelt::cli {
namespace {

// Only our engine counts: a closed port, a program that merely accepts
// connections and one that refuses our secret are each told apart, by port.
TEST(ApiHealth, APortThatAcceptsConnectionsIsNotOurEngineByThat) {
  testing::TempDir data;
  const testing::DeadPort dead;
  const std::uint16_t closed_port = dead.port();
  auto silent = net::Listener::bind(net::SocketAddress::loopback_v4(0), 16);
  ASSERT_TRUE(silent.has_value());
  const std::uint16_t silent_port = silent->local_address().port();
  testing::HttpServer refusing;
  refusing.answer("GET", "/version", testing::Answer::text(401, R"({"message":"Unauthorized"})"));

  testing::LogCapture logs;
  EXPECT_FALSE(api_health_check(data.path(), closed_port));
  EXPECT_FALSE(api_health_check(data.path(), silent_port));
  EXPECT_FALSE(api_health_check(data.path(), refusing.port()));
  EXPECT_TRUE(logs.contains("WARN quelt_cli::commands: [引擎] 健康检查失败: API端口" +
                            std::to_string(closed_port) + "无响应"));
  for (const std::uint16_t busy : {silent_port, refusing.port()}) {
    EXPECT_TRUE(logs.contains("WARN quelt_cli::commands: [引擎] 健康检查失败: API端口" +
                              std::to_string(busy) + "被其他程序占用（不是本程序的引擎）"));
  }
  EXPECT_EQ(live_engine_api_port(data.path(), silent_port), std::nullopt);
}

// Another program of this account on the control port that answers every
// request, as an engine run without a secret does: never ours, whether or
// not our own engine runs elsewhere, and even where its socket belongs to
// the recorded process.
TEST(ApiHealth, AListenerThatAnswersWithoutTheSecretIsNeverOurs) {
  testing::TempDir data;
  testing::HttpServer other;
  other.answer("GET", "/version",
               testing::Answer::text(200, R"({"meta":true,"version":"v1.19.0"})"));
  testing::LogCapture logs;
  EXPECT_FALSE(api_health_check(data.path(), other.port()));

  const EngineOfAnEarlierRun engine(data.path());
  ASSERT_TRUE(engine.started());
  EXPECT_FALSE(api_health_check(data.path(), other.port()));
  EXPECT_EQ(logs.find("[引擎] 健康检查失败: API端口" + std::to_string(other.port()) +
                      "被其他程序占用（不是本程序的引擎）")
                .size(),
            2u);
  EXPECT_EQ(live_engine_api_port(data.path(), other.port()), engine.api_port());

  // A recorded engine holding the socket, but answering without the secret.
  const auto holder = record_stand_in_as_engine(data.path(), other.port());
  ASSERT_TRUE(holder);
  engine::record_controller_secret(other.port(), std::string(64, '0'));
  EXPECT_FALSE(api_health_check(data.path(), other.port()));
  EXPECT_TRUE(logs.contains("WARN quelt_cli::commands: [引擎] 健康检查失败: API端口" +
                            std::to_string(other.port()) + "的引擎未用本程序的密钥应答"));
}

// Our engine, restarted by another quelt-cli of this account with a secret
// this process cannot take, is told apart while it runs, and only then.
TEST(ApiHealth, AnEngineThatRefusesThisProcessIsToldApart) {
  testing::TempDir data;
  std::optional<EngineOfAnEarlierRun> engine(std::in_place, data.path());
  ASSERT_TRUE(engine->started());
  const std::uint16_t port = engine->api_port();
  engine->refuse_this_process();
  testing::LogCapture logs;

  EXPECT_EQ(check_control_port(data.path(), port), ControlPortAnswer::RefusesThisProcess);
  EXPECT_TRUE(logs.contains("WARN quelt_cli::commands: [引擎] 健康检查失败: API端口" +
                            std::to_string(port) +
                            "的引擎拒绝了本进程的密钥（已被本账户的另一个 quelt-cli 重启）"));
  engine.reset();
  EXPECT_EQ(check_control_port(data.path(), port), ControlPortAnswer::NotOurEngine);
}

TEST(ApiHealth, TheRecordedEngineOfAnEarlierRunAnswers) {
  testing::TempDir data;
  const EngineOfAnEarlierRun engine(data.path());
  ASSERT_TRUE(engine.started());
  testing::LogCapture logs;
  EXPECT_TRUE(api_health_check(data.path(), engine.api_port()));
  EXPECT_TRUE(logs.contains("INFO quelt_cli::commands: [引擎] 健康检查通过: API端口" +
                            std::to_string(engine.api_port()) + "有响应"));
  // The record names its ports, whatever the store says.
  EXPECT_EQ(live_engine_api_port(data.path(), 9), engine.api_port());
}

}  // namespace
}  // namespace quelt::cli
