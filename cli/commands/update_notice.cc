/*
 * Derives the start-up update notice and the menu label from the app settings, and picks the CLI
 * package URL out of the published downloads.
 */
#include "cli/commands/update_notice.h"

#include <fmt/format.h>

#include "cli/commands/self_update.h"
#include "cli/core_start.h"
#include "cli/terminal/console_output.h"
#include "core/version_compare.h"

namespace quelt::cli {

UpdateOffer update_offer(const AppSettings& settings, std::string_view program_name) {
  const std::string latest =
      settings.update_info ? settings.update_info->latest_version : std::string(kClientVersion);
  // Settings without update info use the current version, which does not compare newer, and an
  // empty latest version gives no offer either; both fall through to the plain 检查更新 label.
  if (!latest.empty() && compare_versions(latest, kClientVersion) > 0) {
    return UpdateOffer{
        .notice =
            fmt::format("  有新版本可用: v{} (当前 v{})\n", printable_text(latest), kClientVersion),
        .label = fmt::format("更新 {}", program_name),
    };
  }
  return UpdateOffer{.notice = {}, .label = "检查更新"};
}

std::string cli_download_url(const AppSettings& settings) {
  if (!settings.update_info) return {};
  // A missing cli entry gives an empty URL, which the update commands treat as no URL at all.
  const auto found = settings.update_info->downloads.find("cli");
  return found == settings.update_info->downloads.end() ? std::string() : found->second;
}

}  // namespace quelt::cli
