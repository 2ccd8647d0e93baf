/*
 * Logs a user in at the operator's panel and returns either the Session JSON or a CoreError.
 * panel_login logs the start with the masked e-mail and panel host, then hands login_operation to
 * run_with_resilience, which may call it once for each request it routes. A failure is sorted by
 * is_business_login_failure into an INFO or an ERROR line and returned unchanged. Only a success
 * touches telemetry, through record_login_telemetry.
 */
#include "core/session/panel_login.h"

#include <utility>

#include <fmt/format.h>

#include "core/quelt_core.h"
#include "core/session/panel_call.h"
#include "core/session/panel_routing.h"
#include "core/session/session.h"
#include "foundation/error_codes.h"
#include "foundation/panel_error_text.h"
#include "foundation/redact.h"
#include "log/telemetry.h"
#include "platform/log.h"
#include "platform/unicode.h"

namespace quelt {

namespace {

constexpr std::string_view kTarget = "proxy_ffi::quelt_core::panel";

// A refusal text that classify_panel_error_text recognises is reported by that code alone. Any
// other refusal becomes panel_auth_rejected, with the sanitised body as its message.
CoreError refusal_error(std::string_view text) {
  if (auto code = classify_panel_error_text(text)) return CoreError::from_code(*code);
  CoreError error = CoreError::from_code("panel_auth_rejected");
  error.message = sanitize_error_body(text);
  return error;
}

// The Session JSON holds no id, plan or expiry: the user is the masked
// e-mail alone, and the breadcrumb's plan stays empty.
void record_login_telemetry(TelemetryGuard& telemetry, const std::string& masked_email) {
  // An unset telemetry slot skips both the user and the breadcrumb.
  if (!telemetry.is_set()) return;
  telemetry.set_user(sentry::User{.email = masked_email});
  telemetry.add_breadcrumb(sentry::Breadcrumb{
      .type = "default",
      .category = "auth",
      .level = sentry::Level::Info,
      .message = fmt::format("login success email={} plan={}", masked_email, ""),
  });
}

}  // namespace

bool is_business_login_failure(const CoreError& error) {
  return error_class_of(error.code) == ErrorClass::AuthRejected ||
         error.code.starts_with("panel_auth_") || error.code == "net_too_many_redirects" ||
         is_redirect_error(error);
}

std::string masked_panel_host(std::string_view panel_url) {
  std::string_view host = panel_url;
  if (const auto slashes = host.rfind("//"); slashes != std::string_view::npos) {
    host.remove_prefix(slashes + 2);
  }
  host = host.substr(0, host.find('/'));
  const std::size_t chars = unicode::char_count(host);
  // Characters are counted as Unicode characters, not bytes. The 17-character host above becomes
  // "pan...com"; a host of six characters or fewer is hidden completely.
  if (chars < 7) return "***";
  // The last three characters are whatever follows the prefix of chars - 3 characters, so a
  // multi-byte character is never split.
  const std::string_view last_three = host.substr(unicode::truncate_chars(host, chars - 3).size());
  return fmt::format("{}...{}", unicode::truncate_chars(host, 3), last_three);
}

std::expected<std::string, CoreError> login_operation(QueltCore& core,
                                                      const LoginRequest& request,
                                                      const panel::PanelClient& client) {
  const std::string_view email = unicode::trim(request.email);
  auto session = run_panel_call(core, [&](std::stop_token stop) {
    return client.login(email, request.password, request.recaptcha_data, std::move(stop));
  });
  if (session) {
    log::info(kTarget, "[面板] 登录API返回成功, 正在序列化会话");
    return session_to_json(*session);
  }
  // Only the AuthFailed kind counts as the panel's refusal; every other panel error is mapped
  // under the default code.
  if (session.error().kind == panel::PanelError::Kind::AuthFailed) {
    return std::unexpected(refusal_error(session.error().text));
  }
  return std::unexpected(core_error_from_panel("panel_login_failed", session.error()));
}

std::expected<std::string, CoreError> panel_login(QueltCore& core, const LoginRequest& request) {
  const std::string masked_email = mask_email(unicode::trim(request.email));
  log::info(kTarget, fmt::format("[面板] 登录开始: 邮箱={}, 面板={}, 类型={}", masked_email,
                                 masked_panel_host(request.panel_url), request.panel_type));
  log::info(kTarget, "[面板] 正在调用登录API...");
  // The routing may run this lambda once per request, so it only reads the captured request and
  // never moves from it.
  auto session = run_with_resilience<std::string>(
      core, request.panel_url, request.panel_type,
      [&](const panel::PanelClient& client) { return login_operation(core, request, client); });
  if (!session) {
    const CoreError& error = session.error();
    if (is_business_login_failure(error)) {
      log::info(kTarget, fmt::format("[面板] 登录失败(业务态): 邮箱={}, 错误={}", masked_email,
                                     to_string(error)));
    } else {
      log::error(kTarget, "[面板] 登录失败", {{"email", masked_email}, {"error", to_string(error)}});
    }
    // The error is returned unchanged; the two kinds of failure differ only in their log level.
    return session;
  }
  log::info(kTarget, fmt::format("[面板] 登录成功: 邮箱={}", masked_email));
  // Telemetry is recorded only after the success has been logged.
  record_login_telemetry(core.telemetry(), masked_email);
  return session;
}

}  // namespace quelt
