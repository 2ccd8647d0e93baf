/*
 * Starts, stops and reports the device guard. A start parses the configuration and stores the
 * interval and encryption settings in the process-wide DeviceGuardState. It publishes the report
 * hosts into heartbeat_domains and checks the required fields. It then stops any running loop and
 * fills the fingerprint cell. Next, under the stop_notify lock, it bumps the generation and
 * installs a fresh stop_source, then spawns the heartbeat loop on the core's runtime. A stop
 * clears the running flag and fires the stored stop_source. Status reads the app_manage_result
 * cell, which both start and stop overwrite.
 */
#include "core/guard/app_manage.h"

#include <fmt/format.h>

#include <array>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "core/guard/app_manage_config.h"
#include "core/guard/heartbeat_loop.h"
#include "core/quelt_core.h"
#include "foundation/redact.h"
#include "foundation/user_agent.h"
#include "panel/reply_fields.h"
#include "platform/fs.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/unicode.h"

namespace quelt {
namespace {

constexpr std::string_view kTarget = "proxy_ffi::quelt_core::app_manage";
constexpr std::string_view kGuardStartedDoc = R"({"status":"started"})";
constexpr std::string_view kGuardDisabledDoc = R"({"status":"disabled"})";
constexpr std::string_view kGuardNoSectionDoc =
    R"({"reason":"no appManage in config","status":"disabled"})";
constexpr std::string_view kGuardRunningDoc = R"({"allowed":true,"status":"running"})";
constexpr std::string_view kGuardStoppedDoc = R"({"status":"stopped"})";
constexpr std::string_view kGuardNotRunningDoc = R"({"status":"not_running"})";
constexpr std::string_view kGuardIdleDoc = R"({"status":"idle"})";

// Far above a machine id or a MAC address.
constexpr std::size_t kFingerprintFileCap = 4096;
// Tried in this order, only when the machine id is unusable.
constexpr std::array<std::string_view, 3> kFingerprintInterfaces = {"br-lan", "eth0", "wan"};

// The trimmed content of a fingerprint file; none when unreadable or blank.
std::optional<std::string> read_fingerprint_file(const std::filesystem::path& path) {
  auto content = fs::read_file(path, kFingerprintFileCap);
  if (!content || !unicode::is_valid_utf8(*content)) return std::nullopt;
  const std::string_view trimmed = unicode::trim(*content);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> detect_fingerprint(const std::filesystem::path& root) {
  // Example: if etc/machine-id is missing and eth0's address is all zeros, the wan address is
  // used.
  if (auto machine_id = read_fingerprint_file(root / "etc/machine-id")) return machine_id;
  for (std::string_view name : kFingerprintInterfaces) {
    auto address = read_fingerprint_file(root / "sys/class/net" / name / "address");
    if (address && *address != "00:00:00:00:00:00") return address;
  }
  return std::nullopt;
}

// Fills the fingerprint cell when it is blank; the lock is held while the
// files are read.
void ensure_hardware_fingerprint(QueltCore& core) {
  auto cell = lock_recover(core.hardware_fingerprint, "hardware_fingerprint");
  // A cell holding only whitespace counts as blank. A value already set is never replaced.
  if (!unicode::trim(*cell).empty()) return;
  if (auto found = detect_fingerprint(core.options().guard.fingerprint_root)) {
    *cell = std::move(*found);
    log::info(kTarget,
              fmt::format("[AppManage] hardware_fingerprint 已自动探测 ({} 字符)", cell->size()));
    return;
  }
  // The cell stays blank, so the next start tries the files again.
  log::warn(kTarget, "[AppManage] hardware_fingerprint 不可用 → 心跳将被拒发");
}

void notify_guard_stop(DeviceGuardState& guard) {
  // Fires whichever stop_source was installed last, so every loop holding its token is told to
  // stop.
  lock_recover(guard.stop_notify, "stop_notify")->request_stop();
}

std::vector<std::string> redacted_report_urls(const std::vector<std::string>& urls) {
  std::vector<std::string> out;
  out.reserve(urls.size());
  // Each URL is redacted before it reaches the log.
  for (const std::string& url : urls) out.push_back(redact_sensitive(url).str());
  return out;
}

}  // namespace

std::expected<std::string, CoreError> start_app_manage(QueltCore& core, std::string_view app_id,
                                                       std::string_view app_version,
                                                       std::string_view config_json) {
  log::info(kTarget,
            fmt::format("[FFI] start_app_manage 入口: app_id={} app_version={} config_len={}b",
                        app_id, app_version, config_json.size()));
  auto value = json::parse(config_json);
  // A parse failure returns before any guard state is touched.
  if (!value) {
    // The text holds the encryption key: only its length is logged.
    log::error(kTarget, fmt::format("[AppManage] config_json 解析失败 len={}b err={}",
                                    config_json.size(), value.error().text()));
    return std::unexpected(CoreError::internal(
        "config_parse_failed", fmt::format("appManage config: {}", value.error().text())));
  }
  AppManageConfig config = read_app_manage_config(*value);
  // Returning here leaves a loop that is already running untouched.
  if (!config.enabled) return std::string(kGuardDisabledDoc);

  DeviceGuardState& guard = core.statics().device_guard;
  // The interval, the encryption settings and the hosts are stored before validation, so they
  // remain even when the start then fails.
  guard.interval_secs.store(config.interval_secs);
  *lock_recover(guard.runtime_config, "app_manage_runtime_config_handle") =
      read_app_manage_encryption(*value);
  // heartbeat_domains is replaced only when at least one host was found; an empty list keeps the
  // earlier hosts.
  if (std::vector<std::string> hosts = report_hosts(config.report_urls); !hosts.empty()) {
    log::info(kTarget, fmt::format("[AppManage] 已提取心跳域名用于 DIRECT 规则: {}",
                                   panel::debug_list(hosts)));
    *lock_recover(core.heartbeat_domains, "heartbeat_domains") = std::move(hosts);
  }
  // report_urls is already filtered, so a configuration whose URLs were all dropped fails here.
  if (config.report_urls.empty() || config.report_prefix.empty() || app_id.empty()) {
    return std::unexpected(
        CoreError::internal("config_parse_failed", "missing reportUrl, reportPrefix or appId"));
  }

  // exchange returns the previous flag, so a stop is requested only when a loop was marked
  // running. At this point stop_notify still holds that loop's source.
  if (guard.running.exchange(false)) notify_guard_stop(guard);
  ensure_hardware_fingerprint(core);
  // The new generation, the running flag and the new signal go in together
  // under the signal's lock, which an ending loop takes too: an old loop
  // cannot clear the flag of the new one.
  std::stop_source stop_signal;
  std::uint64_t generation = 0;
  {
    auto notify = lock_recover(guard.stop_notify, "stop_notify");
    // fetch_add returns the old value. Example: the first start moves 0 to 1, and this loop gets
    // generation 1.
    generation = guard.generation.fetch_add(1) + 1;
    guard.running.store(true);
    guard.blocked_at.store(0);
    *notify = stop_signal;
  }
  *lock_recover(core.app_manage_result, "app_manage_result") = std::string(kGuardRunningDoc);

  // config.report_urls is moved in here, so later logging must read inputs.report_urls.
  HeartbeatLoopInputs inputs{
      .app_id = std::string(app_id),
      .app_version = std::string(app_version),
      .user_agent = effective_user_agent(core.identity),
      .report_urls = std::move(config.report_urls),
      .report_prefix = std::move(config.report_prefix),
      .interval_secs = config.interval_secs,
      .report_ip = config.report_ip,
      .os_version = guard_os_version(*value),
      .generation = generation,
      .stop_signal = stop_signal.get_token(),
  };
  log::info(
      kTarget,
      fmt::format("[AppManage] 已启动: urls={}, prefix={}, app_id={}, interval={}s, ua={}",
                  panel::debug_list(redacted_report_urls(inputs.report_urls)), inputs.report_prefix,
                  mask_secret(app_id), inputs.interval_secs, inputs.user_agent));
  // The loop borrows the core: the core stops its runtime, and so this
  // task, before it releases anything else.
  (void)core.runtime().spawn([&core, inputs = std::move(inputs)](std::stop_token task_stop) {
    // The loop gets two stop tokens: the runtime's task token and the guard's own token inside
    // inputs.
    app_manage_heartbeat_loop(core, inputs, std::move(task_stop));
  });
  return std::string(kGuardStartedDoc);
}

std::expected<std::string, CoreError> app_manage_start_from_app_config(
    QueltCore& core, std::string_view app_config_json, std::string_view app_id,
    std::string_view app_version) {
  log::info(kTarget, "▶ 从 app_config 启动 AppManage",
            {{"method", "app_manage_start_from_app_config_source"},
             {"app_id", app_id},
             {"app_version", app_version}});
  // The sub-object comes back as compact JSON, which start_app_manage parses again.
  std::optional<std::string> section = extract_json_sub_object(app_config_json, "deviceLimit");
  if (!section) {
    log::info(kTarget, "⚠ app_config 缺少 appManage 子节，跳过启动");
    return std::string(kGuardNoSectionDoc);
  }
  log::debug(kTarget, "appManage 配置已提取，准备启动心跳");
  return start_app_manage(core, app_id, app_version, *section);
}

std::expected<std::string, CoreError> stop_app_manage(QueltCore& core) {
  DeviceGuardState& guard = core.statics().device_guard;
  // exchange lets only one of two concurrent stops do the work; the other reports not_running.
  if (!guard.running.exchange(false)) return std::string(kGuardNotRunningDoc);
  guard.blocked_at.store(0);
  notify_guard_stop(guard);
  *lock_recover(core.app_manage_result, "app_manage_result") = std::string(kGuardStoppedDoc);
  log::info(kTarget, "[AppManage] 已请求停止");
  return std::string(kGuardStoppedDoc);
}

std::string app_manage_status_json(QueltCore& core) {
  auto cell = core.app_manage_result.lock_plain();
  // A poisoned cell is reported as idle rather than with its stored text.
  if (core.app_manage_result.poisoned() || !cell->has_value()) return std::string(kGuardIdleDoc);
  return **cell;
}

}  // namespace quelt
