#pragma once
// What the start-up says about a published newer version, and the label of
// the menu's update item that goes with it. Pure.

#include <string>
#include <string_view>

#include "core/settings/app_settings.h"

namespace quelt::cli {

struct UpdateOffer {
  // "  有新版本可用: v{latest} (当前 v{current})\n" when the published
  // version is newer than this one; empty otherwise.
  std::string notice{};
  // "更新 {program}" with a newer version, else "检查更新".
  std::string label{};
};

// Settings without an update offer count as offering this very version.
UpdateOffer update_offer(const AppSettings& settings, std::string_view program_name);

// The package URL for this front end ("cli" of the offer's downloads);
// empty when there is none.
std::string cli_download_url(const AppSettings& settings);

}  // namespace quelt::cli
