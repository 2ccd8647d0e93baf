/*
 * Checks that remove_generated_config deletes a generated config file together with its ".enc"
 * sibling, stays silent when neither file exists, and reports a failed removal only as a warning
 * log rather than an error.
 */
#include "engine/generated_config.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace quelt::engine {
namespace {

TEST(RemoveGeneratedConfig, RemovesTheFileAndItsEncryptedSibling) {
  testing::TempDir dir;
  testing::write_text_file(dir / "config.yaml", "doc");
  testing::write_text_file(dir / "config.yaml.enc", "doc");
  testing::LogCapture logs;
  remove_generated_config("mihomo", dir / "config.yaml");
  EXPECT_FALSE(std::filesystem::exists(dir / "config.yaml"));
  EXPECT_FALSE(std::filesystem::exists(dir / "config.yaml.enc"));
  remove_generated_config("mihomo", dir / "config.yaml");  // nothing left: no complaint
  EXPECT_TRUE(logs.events().empty());
}

TEST(RemoveGeneratedConfig, AFailureIsOnlyLogged) {
  testing::TempDir dir;
  // A non-empty directory under the sibling's name cannot be deleted as a file, so removing it
  // fails; config.yaml itself was never written.
  std::filesystem::create_directories(dir / "config.yaml.enc" / "inside");
  testing::LogCapture logs;
  remove_generated_config("mihomo", dir / "config.yaml");
  const auto warned = logs.find("[adapter] 删除加密配置失败");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, log::Level::Warn);
  ASSERT_EQ(warned[0].fields.size(), 3u);
  EXPECT_EQ(warned[0].fields[0].text, "mihomo");
  EXPECT_EQ(warned[0].fields[1].text, (dir / "config.yaml.enc").string());
  // The plain config's absence draws no warning, so only the sibling's failure is reported.
  EXPECT_TRUE(logs.find("[adapter] 删除配置失败").empty());
}

}  // namespace
}  // namespace quelt::engine
