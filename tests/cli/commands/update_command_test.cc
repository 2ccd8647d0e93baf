/*
 * Checks the two entry points into self-update, update_from_download_url and version_notice. With
 * an empty download URL, each prints the current version and the manual way. With a URL, each
 * starts the self-update, which stops at the missing key.
 */
#include "cli/commands/update_command.h"

#include <gtest/gtest.h>

namespace quelt::cli {
namespace {

TEST(UpdateCommand, WithoutADownloadUrlBothDoorsExplainTheManualWay) {
  const SelfUpdateSettings settings{.program_name = "qc"};
  ::testing::internal::CaptureStdout();
  update_from_download_url("", settings);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "  ℹ️  当前版本: v2.3.7\n  配置中未设置更新地址，请手动下载新版并执行 "
            "install.sh\n");
  ::testing::internal::CaptureStdout();
  // version_notice opens with a blank line and names the settings key the URL is read from.
  version_notice("", settings);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "\n  ℹ️  当前版本: v2.3.7\n"
            "  检查更新: 配置中未设置更新地址 (updateInfo.downloads.cli)\n"
            "  手动更新: 下载新版 tar.gz 并重新执行 install.sh\n");
}

TEST(UpdateCommand, WithADownloadUrlBothDoorsRunTheSelfUpdate) {
  const SelfUpdateSettings settings{.program_name = "qc"};  // no key: stops at the key check
  // Both functions share one signature, so a list of their addresses runs the same checks through
  // each.
  for (auto* door : {&update_from_download_url, &version_notice}) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    door("https://o.example/qc.tar.gz", settings);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "\n  更新 qc\n\n  当前版本: v2.3.7\n\n");
    // The refusal goes to stderr, while stdout holds only the heading and the current version.
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("自更新已禁用"), std::string::npos);
  }
}

}  // namespace
}  // namespace quelt::cli
