/*
 * Builds Tessvar's user information from the wrapped V2Board client. The request goes to the inner
 * client's own base URL, the reply's "data" is parsed as V2Board user data, and "alive_ip" sets
 * the online count. Check-in is marked as allowed, and supplement_user_info fills any gaps from
 * the subscription.
 */
#include <fmt/format.h>

#include "foundation/redact.h"
#include "panel/classify.h"
#include "panel/reply_fields.h"
#include "panel/v2board_rebrand.h"
#include "platform/log.h"

namespace quelt::panel {

PanelResult<UserInfo> TessvarClient::get_user_info(const Session& session,
                                                   std::stop_token stop) const {
  log::info("proxy_panel::tessvar", fmt::format("[tessvar] get_user_info 开始 panel_url={}",
                                                redact_sensitive(session.panel_url).view()));
  // OwnBase uses the inner client's base URL instead of session.panel_url, while the prefix and
  // token still come from the session.
  auto reply = inner_.authed_request(session, V2BoardClient::Address::OwnBase)
                   .get("/user/info", {}, true, stop);
  if (!reply) return std::unexpected(std::move(reply.error()));
  log::info("proxy_panel::tessvar",
            fmt::format("[tessvar] get_user_info 响应 {}", body_preview(*reply)));
  const json::Value& data = member(*reply, "data");
  UserInfo info = parse_v2board_user_info(data);
  // This replaces the "online_count" value read by parse_v2board_user_info; a missing or
  // non-numeric "alive_ip" gives 0.
  info.online_count = static_cast<std::uint32_t>(as_u64(member(data, "alive_ip")).value_or(0));
  info.is_able_to_checkin = true;
  return supplement_user_info(std::move(info), inner_, session, "[tessvar]", std::move(stop));
}

}  // namespace quelt::panel
