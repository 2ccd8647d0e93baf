/*
 * Logs the login with a masked email, hands it to the wrapped V2BoardClient, and marks a
 * successful session as an XBoard one.
 */
#include "panel/xboard.h"

#include <fmt/format.h>

#include "foundation/redact.h"
#include "platform/log.h"

namespace quelt::panel {

PanelResult<Session> XBoardClient::login(std::string_view email, std::string_view password,
                                         std::optional<std::string_view> captcha,
                                         std::stop_token stop) const {
  log::info("proxy_panel::xboard",
            fmt::format("[xboard] login 委托 V2BoardClient email={}", mask_email(email)));
  auto session = inner_.login(email, password, captcha, std::move(stop));
  // Errors pass through unchanged; only a real session is relabeled.
  if (!session) return session;
  session->panel_type = PanelType::XBoard;
  return session;
}

}  // namespace quelt::panel
