#include "cli/api_health.h"

#include <gtest/gtest.h>

#include "support/http_server.h"
#include "support/log_capture.h"

namespace quelt::cli {
namespace {

TEST(ApiHealth, AnswersWhetherSomethingListensOnTheControlPort) {
  std::uint16_t closed_port = 0;
  {
    testing::HttpServer gone;
    closed_port = gone.port();
  }
  testing::HttpServer listening;
  testing::LogCapture logs;
  EXPECT_TRUE(api_health_check(listening.port()));
  EXPECT_FALSE(api_health_check(closed_port));
  EXPECT_TRUE(
      logs.contains("[引擎] 健康检查通过: API端口" + std::to_string(listening.port()) + "有响应"));
  EXPECT_TRUE(logs.contains("WARN quelt_cli::commands: [引擎] 健康检查失败: API端口" +
                            std::to_string(closed_port) + "无响应"));
  EXPECT_TRUE(listening.requests().empty());  // nothing is sent
}

}  // namespace
}  // namespace quelt::cli
