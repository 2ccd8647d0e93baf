/*
 * The logger, the install id and the start-up engine choice run before the core is built, so every
 * later step logs through the configured logger. Only a failed build returns an error. The steps
 * after it work on the new handle and at most log. The remote-rule hook holds no core of its own
 * and looks up the current one each time it fires.
 */
#include "core/core_creation.h"

#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <string>

#include "core/data_root.h"
#include "core/install_id.h"
#include "core/lifecycle/startup_engine.h"
#include "core/ui_prefs.h"
#include "engine/stale_engines.h"
#include "platform/log.h"
#include "platform/unicode.h"
#include "rules/remote_rule_state.h"

namespace quelt {
namespace {

constexpr std::string_view kTarget = "proxy_ffi::quelt_core";
constexpr std::string_view kRuntimeName = "quelt-runtime";
constexpr std::string_view kLoggerName = "quelt-log";

void set_up_logger(const CoreOptions& options, bool enable_file_logging,
                   std::string_view log_level, std::string_view log_dir) {
  // Fields left unset keep their LoggerConfig defaults. The directory is filled only for file
  // logging.
  LoggerConfig config;
  config.enable_file_logging = enable_file_logging;
  if (enable_file_logging) config.log_dir = std::string(log_dir);
  // A blank level counts as none given: the filter falls back to "info".
  if (!unicode::trim(log_level).empty()) config.log_level = std::string(log_level);
  options.init_logger(config);
  log::debug(kTarget, fmt::format("✓ {}/logger 初始化完成", kLoggerName), {{"step", "logger_init"}});
}

// The breaker's hook outlives every core: it reaches the one registered in
// the process at the moment it fires, or does nothing.
void register_remote_rule_hook() {
  // The breaker's reason is passed on unchanged. With no registered core the call does nothing.
  rules::set_remote_rule_reject_hook([](std::optional<std::string> reason) {
    if (CoreHandle core = current_core()) {
      core->group_state().persist_remote_rules_disabled(*core, reason);
    }
  });
}

// Any earlier handle is overwritten, so a second creation points the slot at the newest core.
void register_in_slot(const CoreHandle& core) {
  *lock_recover(core->statics().core_slot, kCoreSlotLockName) = core;
}

void clean_oversized_engine_logs(std::string_view data_dir) {
  const std::filesystem::path root = resolve_data_root(data_dir);
  // Only these three engine directories under the resolved data root are scanned. A missing
  // directory, or an error from is_directory, skips that engine.
  for (std::string_view name : {"mihomo", "sing-box", "xray"}) {
    const std::filesystem::path dir = root / name;
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) continue;
    // A message is logged only when some bytes were actually freed.
    if (const std::uint64_t freed = engine::cleanup_oversized_engine_logs(dir); freed > 0) {
      log::info(kTarget, "[QueltCore] 已清理超限引擎裸日志", {{"engine", name}, {"freed", freed}});
    }
  }
}

}  // namespace

std::expected<CoreHandle, CoreError> create_quelt_core(std::string_view data_dir,
                                                       bool enable_file_logging,
                                                       std::string_view log_level,
                                                       std::string_view log_dir,
                                                       CoreOptions options) {
  log::info(kTarget, "▶ FFI 入口：初始化 QueltCore",
            {{"method", "create_quelt_core"},
             {"data_dir", data_dir},
             {"enable_file_logging", enable_file_logging},
             {"log_level", log_level},
             {"log_dir", log_dir}});
  // The install id's result is ignored, so a problem there never stops start-up.
  set_up_logger(options, enable_file_logging, log_level, log_dir);
  (void)load_or_create_install_id(data_dir, *options.telemetry);

  const StartupEngine startup = choose_startup_engine(data_dir);
  const std::string_view engine_name = engine::engine_type_name(startup.type);
  // The options are moved into the build here, after the logger and telemetry steps that used
  // them. They must not be touched afterwards.
  auto built = QueltCore::build(std::string(data_dir), startup.type, std::move(options));
  if (!built) {
    log::error(kTarget, "❌ EngineManager 初始化失败",
               {{"error", engine::to_string(built.error())}, {"default_engine", engine_name}});
    // The engine manager's error is wrapped under the code "engine_start_failed", the only error
    // this function returns.
    return std::unexpected(core_internal_error("engine_start_failed", built.error()));
  }
  CoreHandle core = std::move(*built);
  log::debug(kTarget, fmt::format("✓ {} runtime 创建完成", kRuntimeName), {{"step", "runtime_init"}});
  log::info(kTarget, "✓ QueltCore 初始化完成",
            {{"data_dir", data_dir}, {"default_engine", engine_name}});

  // The preferences are restored into the session of the core just built, using its own data
  // directory.
  restore_ui_prefs(core->data_dir(), core->session);
  register_remote_rule_hook();
  core->install_panel_telemetry();
  register_in_slot(core);
  // The log cleanup runs last, once the core is registered, and takes the caller's data_dir
  // through resolve_data_root.
  clean_oversized_engine_logs(data_dir);
  return core;
}

}  // namespace quelt
