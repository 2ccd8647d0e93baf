/*
 * Checks update_offer, which compares the published latest version in AppSettings with the current
 * v2.3.7 and returns a notice plus a menu label. Also checks cli_download_url, which takes the
 * "cli" entry of the downloads.
 */
#include "cli/commands/update_notice.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quelt::cli {
namespace {

TEST(UpdateOffer, OnlyANewerPublishedVersionGetsTheNoticeAndLabel) {
  struct Row {
    const char* name;
    std::optional<UpdateInfo> info;
    std::string notice;
    std::string label;
  };
  // Versions compare as numbers, field by field. 2.10.0 is newer than 2.3.7 even though it sorts
  // lower as text; 2.3 and 2.3.7 itself are not newer. Only a newer version gets the notice and
  // the label that names the program.
  const Row rows[] = {
      {"no offer at all", std::nullopt, "", "检查更新"},
      {"an empty latest version", UpdateInfo{}, "", "检查更新"},
      {"numbers compare as numbers", UpdateInfo{.latest_version = "2.10.0"},
       "  有新版本可用: v2.10.0 (当前 v2.3.7)\n", "更新 qc"},
      {"the same version", UpdateInfo{.latest_version = "2.3.7"}, "", "检查更新"},
      {"a shorter older version", UpdateInfo{.latest_version = "2.3"}, "", "检查更新"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    AppSettings settings = AppSettings::defaults();
    settings.update_info = row.info;
    const UpdateOffer offer = update_offer(settings, "qc");
    EXPECT_EQ(offer.notice, row.notice);
    EXPECT_EQ(offer.label, row.label);
  }
}

TEST(CliDownloadUrl, TakesTheCliEntryOfTheDownloads) {
  AppSettings settings = AppSettings::defaults();
  // Having no update_info and having downloads without a "cli" key both give an empty URL.
  EXPECT_EQ(cli_download_url(settings), "");
  settings.update_info =
      UpdateInfo{.latest_version = "3.0.0", .downloads = {{"android", "https://a.example/a.apk"}}};
  EXPECT_EQ(cli_download_url(settings), "");
  settings.update_info->downloads["cli"] = "https://a.example/qc.tar.gz";
  EXPECT_EQ(cli_download_url(settings), "https://a.example/qc.tar.gz");
}

}  // namespace
}  // namespace quelt::cli
