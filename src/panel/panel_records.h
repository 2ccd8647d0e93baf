#pragma once
// The records that every panel kind answers with: the login session, the
// account's user information, its subscription with the plan, and the
// per-node server rates. Each kind fills the fields its panel knows and leaves
// the others absent; prices are integers (hundredths of the currency for the
// V2Board family and SSPanel, the panel's own unit for PPanel).

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "panel/panel_type.h"

namespace quelt::panel {

// A UTC instant with whole seconds.
using UtcTime = std::chrono::sys_seconds;

// The login record of one panel account. For SSPanel `token` is either the
// session cookie string of the login or the Base64 credential token.
struct Session {
  std::string token{};
  std::string panel_url{};
  PanelType panel_type = PanelType::V2Board;
  // For the V2Board family an absent prefix means "/api/v1".
  std::optional<std::string> api_prefix{};

  bool operator==(const Session&) const = default;
};

struct UserInfo {
  std::optional<std::int64_t> id{};
  std::string email{};
  std::optional<std::string> username{};
  std::string plan_name{};  // may be empty
  std::optional<std::int64_t> plan_id{};
  std::int64_t balance = 0;
  std::int64_t commission_balance = 0;
  // Traffic amounts as the panel sends them; no unit conversion.
  std::uint64_t total_traffic = 0;
  std::uint64_t used_traffic = 0;
  std::uint64_t upload = 0;
  std::uint64_t download = 0;
  std::uint64_t remaining_traffic = 0;
  std::optional<UtcTime> expire_time{};
  std::optional<std::uint8_t> reset_day{};
  std::uint32_t online_count = 0;
  std::optional<std::int64_t> device_limit{};
  std::optional<std::string> uuid{};
  std::optional<std::string> avatar_url{};
  bool is_able_to_checkin = false;
  std::optional<std::string> invite_code{};
  std::optional<std::int64_t> telegram_id{};
  bool remind_expire = false;
  bool remind_traffic = false;
  std::optional<std::int64_t> gift_amount{};
  std::optional<bool> enable_balance_notify{};
  std::optional<bool> enable_login_notify{};
  std::optional<bool> enable_subscribe_notify{};
  std::optional<bool> enable_trade_notify{};

  bool operator==(const UserInfo&) const = default;
};

struct PanelPlan {
  std::int64_t id = 0;
  std::string name{};
  std::optional<std::string> content{};  // plan description
  std::optional<std::int64_t> month_price{};
  std::optional<std::int64_t> quarter_price{};
  std::optional<std::int64_t> half_year_price{};
  std::optional<std::int64_t> year_price{};
  std::optional<std::int64_t> two_year_price{};
  std::optional<std::int64_t> three_year_price{};
  std::optional<std::int64_t> onetime_price{};
  std::optional<std::int64_t> reset_price{};
  std::int64_t transfer_enable = 0;  // traffic allowance of the plan
  std::optional<std::int64_t> speed_limit{};
  std::optional<std::int64_t> capacity_limit{};
  std::optional<std::int64_t> device_limit{};
  bool show = false;
  std::optional<std::int64_t> month_shop_id{};
  std::optional<std::int64_t> quarter_shop_id{};
  std::optional<std::int64_t> half_year_shop_id{};
  std::optional<std::int64_t> year_shop_id{};
  std::optional<std::int64_t> onetime_shop_id{};
  std::optional<bool> month_traffic_package_enabled{};
  std::optional<double> month_traffic_package_price{};
  std::optional<bool> quarter_traffic_package_enabled{};
  std::optional<double> quarter_traffic_package_price{};
  std::optional<bool> half_year_traffic_package_enabled{};
  std::optional<double> half_year_traffic_package_price{};
  std::optional<bool> year_traffic_package_enabled{};
  std::optional<double> year_traffic_package_price{};
  std::optional<bool> onetime_traffic_package_enabled{};
  std::optional<double> onetime_traffic_package_price{};
  std::optional<std::int64_t> month_bandwidth_gb{};
  std::optional<std::int64_t> quarter_bandwidth_gb{};
  std::optional<std::int64_t> half_year_bandwidth_gb{};
  std::optional<std::int64_t> year_bandwidth_gb{};
  std::optional<std::int64_t> onetime_bandwidth_gb{};
  std::optional<std::string> description_format{};
  std::optional<std::map<std::string, std::string>> description_i18n{};

  bool operator==(const PanelPlan&) const = default;
};

struct SubscriptionInfo {
  std::string subscribe_url{};  // empty when unknown
  std::string token{};          // empty when unknown
  std::optional<std::uint8_t> reset_day{};
  std::optional<PanelPlan> plan{};
  std::optional<std::string> plan_name{};
  std::uint64_t upload = 0;
  std::uint64_t download = 0;
  std::uint64_t total = 0;
  std::optional<std::int64_t> expired_at{};  // Unix seconds
  bool allow_new_period = false;
  // `token` may be used to build subscription URLs: always for the V2Board
  // family, when a subscription token was found for SSPanel, when not empty
  // for PPanel.
  bool token_usable = false;

  bool operator==(const SubscriptionInfo&) const = default;
};

// One entry of the server-rates list. `name` is never blank; an entry without
// a usable rate keeps its place with `rate` absent.
struct ServerRate {
  std::string name{};
  std::optional<double> rate{};

  bool operator==(const ServerRate&) const = default;
};

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
[[nodiscard]] constexpr std::int64_t days_from_civil(std::int64_t year, unsigned month,
                                                     unsigned day) {
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto yoe = static_cast<unsigned>(year - era * 400);
  const unsigned doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The UTC instant of `unix_seconds`, or none when it lies outside the date
// range the records can carry (years -262144 to 262143).
[[nodiscard]] std::optional<UtcTime> utc_from_unix(std::int64_t unix_seconds);

}  // namespace quelt::panel
