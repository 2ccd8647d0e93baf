/*
 * Checks that the advice printed when the proxy marker file cannot be written is split across the
 * two streams. The failure and what it means go to stderr in bold red. The manual export lines for
 * the given port go to stdout, framed by blank lines.
 */
#include "cli/shell/marker_failure_advice.h"

#include <gtest/gtest.h>

#include <string>

namespace quelt::cli {
namespace {

TEST(MarkerFailureAdvice, FailureOnStderrAndTheExportsOnStdout) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  print_marker_failure_advice(2080, "rename /d/.proxy-port: Is a directory");
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "\x1b[1;31m  ❌ 代理标记文件写入失败: rename /d/.proxy-port: Is a directory\x1b[0m\n"
            "\x1b[1;31m     shell wrapper 无法自动 export 代理变量，当前 shell "
            "的流量仍走真实出口！\x1b[0m\n");
  EXPECT_EQ(out,
            "\n\n"
            "\x1b[1;33m  请手动 export（仅当前 shell，断开后要自己 unset）：\x1b[0m\n"
            "\x1b[1;36m    export http_proxy=http://127.0.0.1:2080\x1b[0m\n"
            "\x1b[1;36m    export https_proxy=http://127.0.0.1:2080\x1b[0m\n"
            "\x1b[1;36m    export all_proxy=socks5://127.0.0.1:2080\x1b[0m\n"
            "\n");
}

}  // namespace
}  // namespace quelt::cli
