#pragma once
// Panel login: sends the user's e-mail and password to the operator's panel
// through the panel request routing and returns the Session JSON the front
// end keeps. Failures are sorted into business ones (the panel's refusal, a
// redirect: logged at INFO) and the rest (logged at ERROR). After a success
// the telemetry user becomes the masked e-mail, with an "auth" breadcrumb,
// when the core's telemetry slot is filled. Nothing is kept in the core.
//
// The e-mail reaches logs and telemetry only masked; the password and the
// token never. Synchronous; never from a worker of the core's runtime.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/core_error.h"
#include "panel/panel_client.h"

namespace quelt {

class QueltCore;

struct LoginRequest {
  std::string_view panel_url;   // the routing may use the current API endpoint instead
  std::string_view panel_type;  // any spelling build_panel_client accepts
  std::string_view email;       // trimmed (Unicode white space) before any use
  std::string_view password;    // used unchanged
  std::optional<std::string_view> recaptcha_data{};  // passed on to the panel kind
};

// The Session JSON, or the failure of the attempt that decided.
[[nodiscard]] std::expected<std::string, CoreError> panel_login(QueltCore& core,
                                                               const LoginRequest& request);

// The routing's operation: the kind's login with the trimmed e-mail. A
// refusal whose text classify_panel_error_text knows gives that code; any
// other refusal "panel_auth_rejected" with the sanitised text as message;
// other panel errors map with the default "panel_login_failed".
[[nodiscard]] std::expected<std::string, CoreError> login_operation(
    QueltCore& core, const LoginRequest& request, const panel::PanelClient& client);

// A refusal of the panel (AuthRejected class, a "panel_auth_" code), too
// many redirects or a redirect: the panel's answer, logged at INFO.
[[nodiscard]] bool is_business_login_failure(const CoreError& error);

// The panel host for log lines: the text after the last "//" up to the
// first '/', shown as its first and last three characters ("abc...xyz")
// when it has seven or more, else "***".
[[nodiscard]] std::string masked_panel_host(std::string_view panel_url);

}  // namespace quelt
