#pragma once
// The two doors to the self-update, once the app settings have given the
// download URL ("cli" in updateInfo.downloads; empty when there is none):
// the `update` subcommand and the menu's update item. With a URL both run
// the self-update; without one each prints how to update by hand.

#include <string_view>

#include "cli/commands/self_update.h"

namespace quelt::cli {

// The `update` subcommand after the core and the app settings are up.
void update_from_download_url(std::string_view download_url, const SelfUpdateSettings& settings);

// The menu's update item.
void version_notice(std::string_view download_url, const SelfUpdateSettings& settings);

}  // namespace quelt::cli
