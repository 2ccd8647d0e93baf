#include "cli/commands/heartbeat_command.h"

#include <string_view>

#include "cli/cli_config.h"
#include "cli/commands/heartbeat_verdict.h"
#include "cli/commands/invalid_session.h"
#include "cli/commands/provider_address.h"
#include "cli/commands/self_update.h"
#include "cli/core_start.h"
#include "cli/failure_lines.h"
#include "cli/terminal/console_output.h"
#include "core/guard/app_manage.h"
#include "core/guard/app_manage_config.h"
#include "core/session/panel_user_info.h"
#include "core/settings/app_config_source.h"
#include "foundation/storage_crypto.h"
#include "platform/fs.h"
#include "platform/log.h"

namespace quelt::cli {
namespace {

constexpr std::string_view kTarget = "quelt_cli::commands";

constexpr std::chrono::milliseconds kReportWait{8000};

// The same copy the start-up hands to the settings loader, so that the
// environment variable that replaces it for a run replaces it here too.
std::string bundled_app_config() {
  return decrypt_for_storage(bundled_app_config_from_environment());
}

// Everything after the core is up; the exit code.
int report_device(QueltCore& core, const std::string& data_dir, const HeartbeatOptions& options) {
  const CliConfig config = CliConfig::load(data_dir);
  if (!config.session_json) {
    // Without a provider a login cannot be made either: say what is missing.
    print_err(provider_address_missing_from_build()
                  ? kNoProviderAddressLine
                  : "  ❌ 未登录，请先运行 quelt-cli 完成登录\n");
    return 1;
  }
  // The heartbeat carries the account data this refresh stores in the core.
  if (auto info = panel_get_user_info(core, *config.session_json); !info) {
    handle_invalid_session(data_dir, info.error().code);
  }
  auto started =
      app_manage_start_from_app_config(core, bundled_app_config(), kClientId, kClientVersion);
  if (!started) {
    print_err(core_failure_text("  ❌ ", "启动心跳失败", started.error()));
    return 1;
  }
  if (app_manage_status_is_disabled(*started)) {
    print_out("  ℹ️  当前配置未启用 appManage\n");
    return 0;
  }
  print_out("  正在上报心跳...\n");
  options.sleep(kReportWait);
  const std::string status = app_manage_status_json(core);
  static_cast<void>(stop_app_manage(core));  // the process ends anyway
  const HeartbeatVerdict verdict = heartbeat_verdict(status);
  if (!verdict.parse_error.empty()) {
    log::warn(kTarget, "[heartbeat] 心跳状态 JSON 解析失败，无法判定设备是否受限",
              {{"error", verdict.parse_error}});
  }
  print_out(verdict.out);
  print_err(verdict.err);
  return verdict.exit_code;
}

}  // namespace

int cmd_heartbeat(const std::string& data_dir, const HeartbeatOptions& options) {
  // The core reports a directory it cannot use.
  static_cast<void>(fs::create_private_dirs(data_dir));
  auto core = options.start_core(data_dir);
  if (!core) {
    print_err(core_failure_text("  ❌ ", "初始化失败", core.error()));
    return 1;
  }
  const int exit_code = report_device(**core, data_dir, options);
  release_core(*core);
  return exit_code;
}

}  // namespace quelt::cli
