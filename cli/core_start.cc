/*
 * Starts the core for the CLI and loads its app settings. init_core must run first: it creates the
 * data and log directories, sets the log prefix and, once the core exists, its application
 * identity. bootstrap_app_settings then works on that core.
 */
#include "cli/core_start.h"

#include <fmt/format.h>

#include <filesystem>
#include <utility>

#include "cli/terminal/console_output.h"
#include "core/core_creation.h"
#include "core/settings/app_settings_load.h"
#include "core/sources/remote_subconfig.h"
#include "foundation/user_agent.h"
#include "log/log_prefix.h"
#include "platform/fs.h"

namespace quelt::cli {
namespace {

constexpr char kCoreLogLevel[] = "warn";
constexpr char kStaleSettingsFileName[] = "c3d7f2a1";

}  // namespace

std::expected<CoreHandle, CoreError> init_core(const std::string& data_dir) {
  const std::string log_dir = data_dir + "/logs";
  // The core reports what it cannot create; nothing to add here.
  static_cast<void>(fs::create_private_dirs(data_dir));
  static_cast<void>(fs::create_private_dirs(log_dir));
  set_log_prefix_for_app(app_short_name(kClientId), "cli");
  CoreOptions options;
  // Engine notices from the core are printed indented, four spaces in, under the front end's own
  // progress lines.
  options.engine_notice = [](const std::string& text) { print_out(fmt::format("    {}\n", text)); };
  auto core = create_quelt_core(data_dir, true, kCoreLogLevel, log_dir, std::move(options));
  if (!core) return std::unexpected(std::move(core.error()));
  // The identity is set only after a successful creation, since it is written into the new core's
  // identity object.
  set_app_identity((*core)->identity, kClientId, kClientVersion);
  return core;
}

AppSettings bootstrap_app_settings(QueltCore& core, const std::string& data_dir) {
  // A missing stale file makes the removal fail, and that failure is ignored like any other.
  static_cast<void>(fs::remove_file(std::filesystem::path(data_dir) / kStaleSettingsFileName));
  return load_app_settings(core, app_config_urls_from_environment(),
                           bundled_app_config_from_environment(),
                           expand_remote_subconfigs_blocking);
}

}  // namespace quelt::cli
