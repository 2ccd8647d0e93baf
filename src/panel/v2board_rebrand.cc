/*
 * Logs the delegation under a target named after the panel type, then runs the wrapped
 * V2BoardClient's login. On success it relabels the session with this client's panel type.
 */
#include "panel/v2board_rebrand.h"

#include <fmt/format.h>

#include <string>

#include "foundation/redact.h"
#include "platform/log.h"

namespace quelt::panel {

PanelResult<Session> V2BoardRebrandClient::login(std::string_view email, std::string_view password,
                                                 std::optional<std::string_view> captcha,
                                                 std::stop_token stop) const {
  const std::string_view name = to_string(type_);
  log::info(fmt::format("proxy_panel::{}", name),
            fmt::format("[{}] login 委托 V2BoardClient email={}", name, mask_email(email)));
  auto session = inner_.login(email, password, captcha, std::move(stop));
  // A failed login is passed back unchanged.
  if (!session) return session;
  // Only panel_type changes; token, URL and prefix stay as V2BoardClient set them.
  session->panel_type = type_;
  return session;
}

}  // namespace quelt::panel
