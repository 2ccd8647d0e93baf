/*
 * Compares a hash of the current panel settings with the one kept in the settings store. On a
 * change it forgets the stored account and panel-scoped caches, then records the new identity.
 */
#include "cli/commands/panel_identity_check.h"

#include <fmt/format.h>

#include "cli/cli_config.h"
#include "cli/terminal/console_output.h"
#include "core/quelt_core.h"
#include "core/session/panel_identity.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/unicode.h"

namespace quelt::cli {
namespace {

constexpr std::string_view kTarget = "quelt_cli";

// The API address list as a JSON array of strings, in the settings' order.
std::string api_urls_json(const AppSettings& settings) {
  json::Value urls = json::Value::array();
  for (const ApiUrlEntry& entry : settings.api_settings.urls) urls.push_back(entry.url);
  return json::dump(urls);
}

}  // namespace

void check_panel_identity(QueltCore& core, const std::string& data_dir, const AppSettings& settings,
                          std::string_view default_settings_list) {
  // A default list of only white space counts as none.
  const bool has_default_list = !unicode::trim(default_settings_list).empty();
  // Settings that did not come from a remote source skip the check entirely, and the store is not
  // loaded.
  if (!is_remote_config_source(has_default_list, current_config_source(core.config_source))) {
    return;
  }
  const std::string identity =
      compute_panel_identity(settings.primary_api_url, api_urls_json(settings));
  const std::string_view current = unicode::trim(identity);
  // Settings that yield a blank identity leave the store untouched, so a run without API addresses
  // never wipes a login.
  if (current.empty()) return;

  CliConfig config = CliConfig::load(data_dir);
  const std::string old = config.panel_identity.value_or("");
  const std::string_view previous = unicode::trim(old);
  // Both sides are compared trimmed, so stored surrounding white space does not count as a change.
  if (previous == current) return;
  // A store with no earlier identity only records the new one; nothing is cleared the first time.
  if (!previous.empty()) {
    print_out("  面板已变更，已清除上一个面板的登录状态\n");
    log::info(kTarget,
              fmt::format("[PanelIdentity] 面板身份变了 {} → {}，作废本地会话", old, identity));
    forget_account(config);
    // Cache clearing failures are ignored; the identity is recorded regardless.
    static_cast<void>(clear_panel_scoped_caches(data_dir, ClearRates::Yes, core.statics()));
  }
  // The untrimmed identity is stored, and the comparison above trims it again on later runs.
  config.panel_identity = identity;
  static_cast<void>(config.save(data_dir));  // a failure is logged by the store
}

}  // namespace quelt::cli
