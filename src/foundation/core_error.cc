/*
 * Maps engine and panel failures onto CoreError values that carry a code, optional params and an
 * optional message. core_error_from_engine and core_error_from_panel switch on the error kind.
 * Some kinds route through logged or internal, which write the detail to the log and return only
 * the code. Panel API texts first go through classify_api_text in search of a more specific code,
 * and network failures are coded by failure_code. to_string renders an error as its code, then
 * params in brackets, then the message.
 */
#include "foundation/core_error.h"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "foundation/panel_error_text.h"
#include "platform/ascii_text.h"
#include "platform/log.h"

namespace quelt {
namespace {

constexpr std::string_view kTarget = "proxy_ffi::quelt_core::errors";

// redirect_is_status decides how a bare redirect is coded: the Network path passes true, while
// EndpointFailure passes false and gets plain net_error. The final return covers values outside
// the listed enumerators.
std::string_view failure_code(const panel::FailureKind& failure, bool redirect_is_status) {
  using K = panel::FailureKind::Kind;
  switch (failure.kind) {
    case K::Timeout:
      return "net_timeout";
    case K::ConnRefused:
      return "net_unreachable";
    case K::Dns:
      return "net_dns_failed";
    case K::SendFailed:
      return "net_send_failed";
    case K::TooManyRedirects:
      return "net_too_many_redirects";
    case K::DecodeFailed:
      return "panel_bad_response";
    case K::HttpStatus:
      return "net_error";
    case K::CdnBlocked:
      return "net_cdn_blocked";
    case K::RedirectLoop:
      return "net_redirect_loop";
    case K::Redirect:
      return redirect_is_status ? "net_http_status" : "net_error";
    case K::Other:
      return "net_error";
  }
  return "net_error";
}

// A refusal when changing the password that names the old password is about
// the user's input, which no code describes better than the operation's own.
std::optional<std::string_view> classify_password_change_text(std::string_view text) {
  constexpr std::array<std::string_view, 5> kOldPasswordTerms = {"旧密码", "舊密碼", "原密码",
                                                                 "原密碼", "old password"};
  // Only ASCII letters are lowered, so "Old Password" matches, while the Chinese terms must match
  // exactly as written.
  const std::string lowered = ascii::lower(text);
  for (std::string_view term : kOldPasswordTerms) {
    if (lowered.find(term) != std::string::npos) return std::nullopt;
  }
  // A bad-credentials result is suppressed too, so the caller falls back to
  // panel_password_change_failed with the sanitized text as message.
  auto code = classify_panel_error_text(text);
  if (code == "panel_auth_bad_credentials") return std::nullopt;
  return code;
}

// Only the listed default codes get text classification; any other operation keeps its default
// code.
std::optional<std::string_view> classify_api_text(std::string_view default_code,
                                                  std::string_view text) {
  if (default_code == "panel_login_failed" || default_code == "panel_register_failed" ||
      default_code == "panel_send_code_failed" || default_code == "panel_password_reset_failed") {
    return classify_panel_error_text(text);
  }
  if (default_code == "panel_checkin_failed" || default_code == "panel_lucky_checkin_failed") {
    return classify_checkin_text(text);
  }
  if (default_code == "panel_password_change_failed") return classify_password_change_text(text);
  return std::nullopt;
}

}  // namespace

// Logs the detail under "internal error" and returns only the code; the detail never reaches the
// caller.
CoreError CoreError::internal(std::string_view code, std::string_view detail) {
  log::error(kTarget, "internal error", {{"code", code}, {"detail", detail}});
  return from_code(code);
}

// Same as internal apart from the log message; the detail stays in the log only.
CoreError CoreError::logged(std::string_view code, std::string_view detail) {
  log::error(kTarget, "core error", {{"code", code}, {"detail", detail}});
  return from_code(code);
}

CoreError CoreError::from_code(std::string_view code) {
  return CoreError{std::string(code), {}, std::nullopt};
}

CoreError CoreError::with_params(std::string_view code, std::vector<std::string> params) {
  return CoreError{std::string(code), std::move(params), std::nullopt};
}

// For example, code "x" with params {"1", "2"} and message "m" renders as "x[1|2]: m".
std::string to_string(const CoreError& error) {
  std::string out = error.code;
  if (!error.params.empty()) out += fmt::format("[{}]", fmt::join(error.params, "|"));
  if (error.message) out += fmt::format(": {}", *error.message);
  return out;
}

CoreError core_error_from_engine(const engine::EngineError& error) {
  using K = engine::EngineError::Kind;
  switch (error.kind) {
    case K::NotRunning:
      return CoreError::from_code("engine_not_running");
    // AlreadyRunning shares the start-failed code but, unlike StartFailed, is not logged.
    case K::AlreadyRunning:
      return CoreError::from_code("engine_start_failed");
    // StartFailed is the only kind that also copies the detail text and busy ports onto the
    // result.
    case K::StartFailed: {
      CoreError out = CoreError::logged("engine_start_failed", error.text);
      out.detail = error.text;
      out.busy_ports = error.busy_ports;
      return out;
    }
    case K::UserCancelled:
      return CoreError::from_code("engine_user_cancelled");
    case K::StopFailed:
      return CoreError::logged("engine_stop_failed", error.text);
    case K::ConfigError:
      return CoreError::logged("config_generate_failed", error.text);
    case K::BinaryNotFound:
      return CoreError::logged("engine_binary_missing", error.text);
    case K::ProcessExited:
      // The exit code becomes the only param; an exit code of 1 gives params {"1"}.
      return CoreError::with_params("engine_process_died", {std::to_string(error.exit_code)});
    case K::CommError:
      return CoreError::logged("engine_api_request_failed", error.text);
    case K::SwitchFailed:
      return CoreError::logged("engine_auto_switch_failed", error.text);
    case K::IoError:
      return CoreError::logged("internal_io_failed", error.text);
    case K::Timeout:
      return CoreError::logged("engine_start_timeout", error.text);
  }
  // Reached only for a kind outside the listed enumerators.
  return CoreError::from_code("internal_unexpected");
}

CoreError core_error_from_panel(std::string_view default_code, const panel::PanelError& error) {
  using K = panel::PanelError::Kind;
  switch (error.kind) {
    case K::AuthFailed: {
      CoreError out = CoreError::from_code("panel_auth_invalid");
      out.message = sanitize_error_body(error.text);
      return out;
    }
    case K::Api: {
      // A classified code replaces the default, and the server text is dropped. Otherwise the
      // default code keeps the sanitized text as its message.
      if (auto code = classify_api_text(default_code, error.text))
        return CoreError::from_code(*code);
      CoreError out = CoreError::from_code(default_code);
      out.message = sanitize_error_body(error.text);
      return out;
    }
    case K::Network: {
      // A redirect on the Network path becomes net_http_status with its status as the only param;
      // 302 gives params {"302"}.
      if (error.failure.kind == panel::FailureKind::Kind::Redirect) {
        return CoreError::with_params("net_http_status", {std::to_string(error.failure.status)});
      }
      return CoreError::from_code(failure_code(error.failure, true));
    }
    case K::EndpointFailure: {
      CoreError out = CoreError::from_code(failure_code(error.failure, false));
      // The text is sanitized twice, the second pass running on the first's result. If the first
      // pass yields nothing, the message stays empty.
      if (auto once = sanitize_error_body(error.text)) out.message = sanitize_error_body(*once);
      return out;
    }
    case K::NotSupported:
      return CoreError::from_code("panel_not_supported");
    case K::InvalidResponse:
      // An invalid response is logged with its text, but the caller sees only the code.
      return CoreError::internal("panel_bad_response", error.text);
    case K::NoPaymentGateway:
      return CoreError::from_code("panel_no_payment_gateway");
  }
  return CoreError::from_code(default_code);
}

}  // namespace quelt
