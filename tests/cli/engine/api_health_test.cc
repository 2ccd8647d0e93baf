#include "cli/engine/api_health.h"

#include <gtest/gtest.h>

#include "platform/net.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace quelt::cli {
namespace {

// Only our engine counts: a closed port, a program that merely accepts
// connections and one that refuses our secret are each told apart, by port.
TEST(ApiHealth, APortThatAcceptsConnectionsIsNotOurEngineByThat) {
  testing::TempDir data;
  std::uint16_t closed_port = 0;
  {
    testing::HttpServer gone;
    closed_port = gone.port();
  }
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

}  // namespace
}  // namespace quelt::cli
