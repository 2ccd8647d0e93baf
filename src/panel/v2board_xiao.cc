/*
 * Implements login for a panel that speaks the V2Board API: it logs the call with the email
 * masked, hands it to the wrapped client, and relabels a successful session.
 */
#include "panel/v2board_xiao.h"

#include <fmt/format.h>

#include "foundation/redact.h"
#include "platform/log.h"

namespace quelt::panel {

PanelResult<Session> V2BoardXiaoClient::login(std::string_view email, std::string_view password,
                                              std::optional<std::string_view> captcha,
                                              std::stop_token stop) const {
  log::info("proxy_panel::v2board_xiao",
            fmt::format("[v2board_xiao] login 委托 V2BoardClient email={}", mask_email(email)));
  auto session = inner_.login(email, password, captcha, std::move(stop));
  // A failed result is returned untouched.
  if (!session) return session;
  session->panel_type = PanelType::V2BoardXiao;
  return session;
}

}  // namespace quelt::panel
