/*
 * Two entry points that run the self-update when a download URL is known. Otherwise each prints
 * the current version and how to update by hand; they differ only in the wording and the leading
 * blank line of that text.
 */
#include "cli/commands/update_command.h"

#include <fmt/format.h>

#include "cli/core_start.h"
#include "cli/terminal/console_output.h"

namespace quelt::cli {

void update_from_download_url(std::string_view download_url, const SelfUpdateSettings& settings) {
  if (!download_url.empty()) {
    self_update(download_url, settings);
    return;
  }
  print_out(
      fmt::format("  ℹ️  当前版本: v{}\n"
                  "  配置中未设置更新地址，请手动下载新版并执行 install.sh\n",
                  kClientVersion));
}

void version_notice(std::string_view download_url, const SelfUpdateSettings& settings) {
  if (!download_url.empty()) {
    self_update(download_url, settings);
    return;
  }
  print_out(
      fmt::format("\n  ℹ️  当前版本: v{}\n"
                  "  检查更新: 配置中未设置更新地址 (updateInfo.downloads.cli)\n"
                  "  手动更新: 下载新版 tar.gz 并重新执行 install.sh\n",
                  kClientVersion));
}

}  // namespace quelt::cli
