/*
 * Reads the core's UserInfo JSON and names the account limit, if any, that explains a subscription
 * without nodes. Expiry is checked first, so an expired plan with used-up traffic reports
 * "sub_expired".
 */
#include "cli/commands/account_limit.h"

#include <string>

#include "platform/json.h"
#include "platform/time_text.h"

namespace quelt::cli {

std::optional<std::string_view> account_limit_code(std::string_view user_info_json,
                                                   std::chrono::system_clock::time_point now) {
  const auto info = json::parse(user_info_json);
  if (!info || !info->is_object()) return std::nullopt;
  const json::Value* expire = json::member(*info, "expire_time");
  if (expire != nullptr && expire->is_string()) {
    const auto expires = time_text::parse_rfc3339(expire->get_ref<const std::string&>());
    if (expires && *expires < now) return "sub_expired";
  }
  const auto total = json::non_negative_integer(json::member(*info, "total_traffic"));
  const auto used = json::non_negative_integer(json::member(*info, "used_traffic"));
  // A total of 0 means no allowance, so total 0 with used 5 gives none, while total 100 with used
  // 100 gives "sub_traffic_exhausted".
  if (total && *total > 0 && used && *used >= *total) return "sub_traffic_exhausted";
  return std::nullopt;
}

}  // namespace quelt::cli
