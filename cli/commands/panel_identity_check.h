#pragma once
// The start-up check that the operator's panel is still the one the stored
// login belongs to. The identity is a short hash of the settings' panel
// address and API address list (order, letter case and trailing "/" of the
// addresses do not count). When the stored identity differs, the login
// state of the old panel goes: the account's fields of the settings store
// (forget_account) and the panel-scoped cache files, rate table included.
//
// Runs on the calling thread; touches only the settings store and the data
// directory's cache files.

#include <string>
#include <string_view>

#include "core/settings/app_settings.h"

namespace quelt {
class QueltCore;
}

namespace quelt::cli {

// Checks only settings that came from a remote source, or every time when
// `default_settings_list` (the built-in list of remote settings addresses)
// is blank. Prints "  面板已变更，已清除上一个面板的登录状态" on a change;
// records a new identity; leaves the store alone without one (settings that
// name no API address).
void check_panel_identity(QueltCore& core, const std::string& data_dir, const AppSettings& settings,
                          std::string_view default_settings_list);

}  // namespace quelt::cli
