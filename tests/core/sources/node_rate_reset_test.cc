/*
 * Checks where the sub_rates file lives and what clear_node_rates does to a core's rate state. A
 * clear empties panel_server_rates, raises panel_rates_generation by one and drops the last
 * refresh time. It deletes the file only when the table was not already loaded and empty.
 */
#include "core/sources/node_rate_reset.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "core/quelt_core.h"
#include "core/core_fixture.h"
#include "foundation/file_names.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace quelt {
namespace {

TEST(SubRatesPath, TheOpaqueNameInTheDataRoot) {
  // A data root with a subdirectory and the bare root both give the same opaque file under /d.
  EXPECT_EQ(sub_rates_path("/d/mihomo"), opaque_file_path("/d", "sub_rates"));
  EXPECT_EQ(sub_rates_path("/d"), opaque_file_path("/d", "sub_rates"));
  // A relative name or blank text gives no path at all.
  EXPECT_EQ(sub_rates_path("mihomo"), std::nullopt);
  EXPECT_EQ(sub_rates_path(" "), std::nullopt);
}

TEST(ClearNodeRates, EmptiesTheTableAndDeletesTheFileOnce) {
  core_testing::TestCoreEnv env;
  CoreHandle core = env.create();
  ASSERT_TRUE(core);
  const std::string file = *sub_rates_path(core->data_dir());
  *lock_recover(core->panel_server_rates, "panel_server_rates") =
      std::map<std::string, double>{{"a", 2.0}};
  *lock_recover(core->panel_rates_last_refresh, "panel_rates_last_refresh") =
      std::chrono::steady_clock::now();
  // The file is written after the memory state is set, so the first clear has both memory and disk
  // to wipe.
  testing::write_text_file(file, "x");

  clear_node_rates(*core);
  EXPECT_EQ(*lock_recover(core->panel_server_rates, "r"), (std::map<std::string, double>{}));
  // The generation goes from 0 to 1 on this clear, which lets a fetch still in flight see that its
  // answer is outdated.
  EXPECT_EQ(*lock_recover(core->panel_rates_generation, "g"), 1u);
  EXPECT_FALSE(lock_recover(core->panel_rates_last_refresh, "l")->has_value());
  EXPECT_FALSE(std::filesystem::exists(file));

  // Already loaded and empty: no file work at all, even when one reappeared.
  testing::write_text_file(file, "x");
  testing::LogCapture log;
  clear_node_rates(*core);
  EXPECT_TRUE(std::filesystem::exists(file));
  // The skipped file step still raises the generation to 2, so every clear invalidates pending
  // fetches.
  EXPECT_EQ(*lock_recover(core->panel_rates_generation, "g"), 2u);
  EXPECT_TRUE(log.lines().empty());
}

TEST(ClearNodeRates, ANotLoadedTableWithoutFileLogsAtDebug) {
  core_testing::TestCoreEnv env;
  CoreHandle core = env.create();
  ASSERT_TRUE(core);
  testing::LogCapture log;
  // A fresh core has not loaded its table and has no file, so the clear takes the file step and
  // reports at DEBUG that there was nothing on disk.
  clear_node_rates(*core);
  EXPECT_TRUE(log.contains("DEBUG proxy_ffi::quelt_core::rates: [倍率] 无落盘倍率表可删（内存表已清空）"));
}

}  // namespace
}  // namespace quelt
