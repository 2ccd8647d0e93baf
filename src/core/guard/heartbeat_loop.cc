/*
 * Runs the device guard's heartbeat task. Each cycle checks that the cached account has a token, a
 * panel URL and an e-mail, makes sure a public IP is known, sends one heartbeat and then waits for
 * the next cycle or a stop. HeartbeatLoopRun keeps the per-run state: the public IP with its
 * refresh time and the encrypted-body cache. Each cycle it also reads the shared DeviceGuardState
 * for the running flag, the generation and the encryption settings. Verdicts pass through
 * record_heartbeat_verdict into blocked_at, telemetry and app_manage_result.
 */
#include "core/guard/heartbeat_loop.h"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/guard/heartbeat_request.h"
#include "core/health/public_ip.h"
#include "core/quelt_core.h"
#include "foundation/redact.h"
#include "foundation/user_agent.h"
#include "log/telemetry.h"
#include "panel/reply_fields.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/runtime.h"

namespace quelt {
namespace {

constexpr std::string_view kTarget = "proxy_ffi::quelt_core::app_manage";
// A detected public IP is trusted this long.
constexpr std::uint64_t kPublicIpReuseSecs = 600;
constexpr std::size_t kUserInfoLogHeadBytes = 300;

// Errors that only mean "not now": the account, the network or a busy
// endpoint. Everything else is a failure worth a warning.
constexpr std::array<std::string_view, 13> kTransientHeartbeatErrors = {
    "error sending request",
    "请求超时",
    "connection",
    "dns",
    "panel_url 或 email 为空",
    "用户未登录",
    "hardware_fingerprint 未注入",
    "HTTP 502",
    "HTTP 503",
    "HTTP 504",
    "HTTP 520",
    "HTTP 522",
    "HTTP 524"};

enum class HeartbeatWaitPlace { Login, PublicIp, AfterHeartbeat };

// The match is by substring and is case-sensitive. Any transport failure from send_heartbeat
// counts, as do the skip texts for a missing login, panel, e-mail or fingerprint, and gateway
// statuses. "HTTP 503: busy" matches and is logged at info level. "HTTP 500: x" and "Read response
// failed: …" return false and are logged as warnings.
bool is_transient_heartbeat_error(std::string_view error) {
  if (error.starts_with("HTTP request failed:")) return true;
  for (std::string_view part : kTransientHeartbeatErrors) {
    if (error.find(part) != std::string_view::npos) return true;
  }
  return false;
}

// A negative clock reading becomes 0, so it fits the unsigned timestamps.
std::uint64_t unix_now_of(const QueltCore& core) {
  const std::int64_t now = core.options().guard.unix_now();
  return now < 0 ? 0 : static_cast<std::uint64_t>(now);
}

// A poisoned cell reads as `fallback`: the loop never stops on a lock.
template <class T>
T copy_cell_or(Cell<T>& cell, T fallback) {
  // The copy is made while the lock is held. A poisoned cell yields fallback rather than its
  // contents.
  auto guard = cell.lock_plain();
  return cell.poisoned() ? std::move(fallback) : *guard;
}

class HeartbeatLoopRun {
 public:
  HeartbeatLoopRun(QueltCore& core, const HeartbeatLoopInputs& inputs, std::stop_token task_stop)
      : core_(core),
        guard_(core.statics().device_guard),
        inputs_(inputs),
        task_stop_(std::move(task_stop)) {}

  // current() is checked again before each pass, so a stop, a cleared running flag or a newer
  // generation ends the loop before any network work. finish runs on every exit.
  void run() {
    warn_of_clear_http_reports();
    while (current()) {
      // A poisoned account cache reads as "{}". That parses to all-false flags, so the loop waits
      // for a login.
      const std::string user_info = copy_cell_or(core_.cached_user_info, std::string("{}"));
      const UserInfoLogin login = parse_user_info_cache(user_info);
      if (!login.token_ok || !login.panel_ok || !login.email_ok) {
        log::info(
            kTarget,
            fmt::format("[AppManage] ⏳ 心跳等待（token_ok={}/panel_ok={}/email_ok={}），下周期重试",
                        login.token_ok, login.panel_ok, login.email_ok));
        if (!wait(HeartbeatWaitPlace::Login)) break;
        continue;
      }
      log::info(kTarget, fmt::format("[AppManage] user_info_cache 内容: {}",
                                     redacted_document_head(user_info, kUserInfoLogHeadBytes)));
      if (!refresh_public_ip()) {
        if (!wait(HeartbeatWaitPlace::PublicIp)) break;
        continue;
      }
      heartbeat(user_info);
      if (!wait(HeartbeatWaitPlace::AfterHeartbeat)) break;
    }
    finish();
  }

 private:
  // All three conditions must hold. After a restart moves generation to 4, a loop spawned with 3
  // fails this check and leaves.
  bool current() const {
    return !task_stop_.stop_requested() && guard_.running.load() &&
           guard_.generation.load() == inputs_.generation;
  }

  // A clear body carries the account's e-mail and uuid: said once per
  // start, as the report still goes where the operator sends it.
  void warn_of_clear_http_reports() const {
    // The encryption settings are read once per run, so the warning is not repeated within a run.
    const std::vector<std::string> clear = clear_http_report_urls(
        copy_cell_or(guard_.runtime_config, AppManageRuntimeConfig{}), inputs_.report_urls);
    if (clear.empty()) return;
    std::vector<std::string> shown;
    for (const std::string& url : clear) shown.push_back(redact_sensitive(url).str());
    log::warn(kTarget, fmt::format("[AppManage] ⚠️ 心跳正文未加密（含 email/uuid），"
                                   "将经 http 明文上报: urls={}",
                                   panel::debug_list(shown)));
  }

  bool refresh_public_ip() {
    const GuardOptions& options = core_.options().guard;
    const std::uint64_t now = unix_now_of(core_);
    // The age is 0 when the clock went backwards, which avoids an unsigned underflow. With a
    // 600-second reuse window, an IP fetched at 1000 is reused through 1600 and refreshed at 1601.
    const std::uint64_t age = now > public_ip_refreshed_at_ ? now - public_ip_refreshed_at_ : 0;
    if (!public_ip_.empty() && age <= kPublicIpReuseSecs) return true;
    // The providers are asked in order with the configured timeout, over the DirectOnly route, and
    // the task's stop token cancels the detection.
    auto detected = detect_public_ip(options.ip_providers, inputs_.user_agent, options.ip_timeout,
                                     0, PublicIpRoute::DirectOnly, task_stop_);
    if (detected) {
      public_ip_ = std::move(detected->info.ip);
      public_ip_refreshed_at_ = now;
      log::info(kTarget, fmt::format("[AppManage] 公网 IP 已更新: {}", mask_secret(public_ip_)));
      return true;
    }
    // A failed refresh keeps the stale IP and leaves the refresh time unchanged, so the next cycle
    // tries again.
    if (!public_ip_.empty()) {
      log::warn(kTarget, "[AppManage] 公网 IP 刷新失败,沿用缓存 IP 上报",
                {{"cached_ip", mask_secret(public_ip_)}});
      return true;
    }
    log::warn(kTarget, "[AppManage] 公网 IP 获取失败且无缓存,本轮跳过心跳");
    return false;
  }

  // A poisoned fingerprint cell yields "", which send_heartbeat refuses with a skip text that the
  // loop treats as transient.
  void heartbeat(std::string user_info) {
    const std::uint64_t now = unix_now_of(core_);
    HeartbeatReport report{
        .report_prefix = inputs_.report_prefix,
        .app_id = inputs_.app_id,
        .app_version = inputs_.app_version,
        .os_version = inputs_.os_version,
        .public_ip = public_ip_,
        .report_ip = inputs_.report_ip,
        .user_info = std::move(user_info),
        .selected_node = std::nullopt,
        .hardware_fingerprint = copy_cell_or(core_.hardware_fingerprint, std::string()),
        .encryption = copy_cell_or(guard_.runtime_config, AppManageRuntimeConfig{}),
        .now = static_cast<std::int64_t>(now),
    };
    {
      auto session = core_.session.lock_plain();
      if (!core_.session.poisoned()) report.selected_node = session->selected_node;
    }
    auto outcome =
        heartbeat_once(core_.runtime(), inputs_.report_urls, core_.options().guard.race_deadline,
                       report, body_cache_, task_stop_);
    // Only an answered heartbeat is recorded. A failure leaves blocked_at and app_manage_result
    // unchanged.
    if (outcome) {
      record_heartbeat_verdict(core_, *outcome, now);
    } else if (is_transient_heartbeat_error(outcome.error())) {
      log::info(kTarget, fmt::format("[AppManage] ⏳ 心跳本周期跳过/失败（业务态或网络抖）: {}",
                                     outcome.error()));
    } else {
      log::warn(kTarget, fmt::format("[AppManage] ❌ 心跳上报失败: {}", outcome.error()));
    }
  }

  // Waits for the next cycle; false when the loop must end.
  bool wait(HeartbeatWaitPlace place) {
    // cycle_wait overrides the interval when it is set; an interval of 60 seconds gives 60000 ms.
    const GuardOptions& options = core_.options().guard;
    const auto pause =
        options.cycle_wait.value_or(std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::seconds(inputs_.interval_secs)));
    // Both stop_callbacks feed one source, so the sleep ends when either the start's signal or the
    // task's token is raised. If one is already raised, its callback runs at construction and the
    // sleep returns at once.
    std::stop_source wake;
    std::stop_callback on_signal(inputs_.stop_signal, [&wake] { wake.request_stop(); });
    std::stop_callback on_task(task_stop_, [&wake] { wake.request_stop(); });
    (void)runtime::sleep_for(pause, wake.get_token());
    // The start's signal is logged with where the loop was waiting. A task stop ends the loop
    // silently, and a timeout returns true.
    if (inputs_.stop_signal.stop_requested()) {
      log::info(kTarget, place == HeartbeatWaitPlace::Login
                             ? "[AppManage] 收到停止信号（等待登录中）"
                         : place == HeartbeatWaitPlace::PublicIp
                             ? "[AppManage] 收到停止信号（等待公网 IP 中）"
                             : "[AppManage] 收到停止信号");
      return false;
    }
    return !task_stop_.stop_requested();
  }

  void finish() {
    std::uint64_t current = 0;
    {
      // A start changes generation and flag under this lock.
      auto notify = lock_recover(guard_.stop_notify, "stop_notify");
      // Because the check is made under the same lock a start holds, an exiting older loop cannot
      // clear the running flag that a newer start has just set.
      current = guard_.generation.load();
      if (current == inputs_.generation) guard_.running.store(false);
    }
    if (current == inputs_.generation) {
      log::info(kTarget, fmt::format("[AppManage] 已停止 (代次 {})", inputs_.generation));
    } else {
      log::info(kTarget, fmt::format("[AppManage] 僵尸任务退出 (代次 {} vs 当前 {})",
                                     inputs_.generation, current));
    }
  }

  QueltCore& core_;
  DeviceGuardState& guard_;
  const HeartbeatLoopInputs& inputs_;
  const std::stop_token task_stop_;
  std::string public_ip_;
  std::uint64_t public_ip_refreshed_at_ = 0;
  // Kept across cycles of this run; send_heartbeat replaces it after each new encryption.
  std::optional<HeartbeatBodyCache> body_cache_;
};

}  // namespace

void app_manage_heartbeat_loop(QueltCore& core, const HeartbeatLoopInputs& inputs,
                               std::stop_token task_stop) {
  HeartbeatLoopRun(core, inputs, std::move(task_stop)).run();
}

// A key counts only as a non-empty JSON string. For {"token":"","email":5}, both token_ok and
// email_ok are false.
UserInfoLogin parse_user_info_cache(std::string_view text) {
  auto value = json::parse(text);
  if (!value || !value->is_object()) return {};
  const auto present = [&](std::string_view key) {
    const json::Value* member = json::member(*value, key);
    return member != nullptr && member->is_string() &&
           !member->get_ref<const std::string&>().empty();
  };
  return {
      .token_ok = present("token"), .panel_ok = present("panel_url"), .email_ok = present("email")};
}

void record_heartbeat_verdict(QueltCore& core, const HeartbeatVerdict& verdict, std::uint64_t now) {
  DeviceGuardState& guard = core.statics().device_guard;
  // force_block overrides allowed: a verdict with allowed true and force_block true still blocks.
  const bool blocked = !verdict.allowed || verdict.force_block;
  if (blocked) guard.blocked_at.store(now);
  // The value is read back after the store, so an allowed verdict still reports an earlier block
  // since the last start or stop. A value of 0 leaves out both the blocked_at tag and the
  // breadcrumb.
  const std::uint64_t blocked_at = guard.blocked_at.load();

  TelemetryGuard& telemetry = core.telemetry();
  telemetry.set_tag("device_guard.status", blocked ? "blocked" : "running");
  if (blocked_at != 0) telemetry.set_tag("device_guard.blocked_at_ts", std::to_string(blocked_at));
  telemetry.set_extra("device_guard.interval_secs", json::Value(guard.interval_secs.load()));
  if (blocked_at != 0) {
    telemetry.add_breadcrumb(sentry::Breadcrumb{
        .type = "default",
        .category = "device_guard",
        .level = sentry::Level::Warning,
        .message = fmt::format("blocked at unix_ts={}", blocked_at),
    });
  }

  // The record's "allowed" is the combined block decision, not the raw field, and "status" is
  // always "running".
  json::Value record = json::Value::object();
  record["allowed"] = !blocked;
  record["blocked_at"] = blocked_at;
  record["device_limit"] = verdict.device_limit;
  record["force_block"] = verdict.force_block;
  record["matched_rule"] = verdict.matched_rule;
  record["message"] = verdict.message;
  record["online_count"] = verdict.online_count;
  record["status"] = "running";
  *lock_recover(core.app_manage_result, "guard_result") = json::dump(record);

  if (blocked) {
    log::warn(
        kTarget,
        fmt::format(
            "[AppManage] ⚠️ 已被阻断: allowed={}, force_block={}, online={}, limit={}, "
            "msg={}, rule={}",
            verdict.allowed, verdict.force_block, verdict.online_count, verdict.device_limit,
            verdict.message, verdict.matched_rule));
  }
}

}  // namespace quelt
