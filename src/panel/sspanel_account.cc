/*
 * Reads the panel's "/getuserinfo" reply into the account record and the subscription record. Both
 * operations fetch through user_info_reply, which sends the request with authed_get (cookie header
 * or a fresh login first), logs a body preview and rejects any reply whose "ret" is not 1. They
 * then read info.user with lenient readers that fall back to defaults instead of failing. The plan
 * name comes from resolve_class_name, which may make a further "/getusershops" request on the same
 * session. Date-times go through parse_panel_datetime, whose text path uses the strict local
 * parser below and then shifts the result by eight hours.
 */
#include "panel/sspanel_account.h"

#include <fmt/format.h>

#include <charconv>

#include "foundation/redact.h"
#include "panel/classify.h"
#include "panel/log_redaction.h"
#include "panel/panel_records.h"
#include "panel/reply_fields.h"
#include "panel/sspanel.h"
#include "panel/sspanel_shop.h"
#include "platform/log.h"
#include "platform/unicode.h"

namespace quelt::panel {
namespace {

constexpr std::string_view kTarget = "proxy_panel::sspanel";
constexpr std::string_view kUserInfoPath = "/getuserinfo";
// Panel date-times are wall-clock times of UTC+08:00.
constexpr std::int64_t kPanelUtcOffset = 8 * 3600;

// The reply of "/getuserinfo", checked.
PanelResult<json::Value> user_info_reply(const SSPanelClient& client, const Session& session,
                                         std::string_view operation, std::stop_token stop) {
  // Transport and re-login errors from authed_get are passed through unchanged, before any "ret"
  // check.
  auto reply = client.authed_get(session, kUserInfoPath, std::move(stop));
  if (!reply) return std::unexpected(std::move(reply.error()));
  // The preview is logged before the "ret" check, so rejected replies are logged as well.
  log::info(kTarget, fmt::format("[sspanel] {} 响应 {}", operation, body_preview(*reply)));
  if (auto ok = check_sspanel_response(*reply); !ok) return std::unexpected(std::move(ok.error()));
  return std::move(*reply);
}

// Balance in hundredths: a JSON number, or else a trimmed decimal text, times 100 and rounded;
// "12.5" gives 1250. A missing or unparsable value gives 0, so it looks the same as a zero
// balance.
std::int64_t money_in_hundredths(const json::Value& money) {
  std::optional<double> amount = as_f64(money);
  if (!amount) {
    if (auto text = as_text(money)) amount = parse_decimal(unicode::trim(*text));
  }
  return amount ? round_to_i64(*amount * 100.0) : 0;
}

// A boolean counts as it is and an integer only when it is 1. Anything else, including a missing
// member, text or a float, counts as allowed.
bool checkin_allowed(const json::Value& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (auto integer = as_i64(value)) return *integer == 1;
  return true;
}

// as_i64 yields an empty optional for a missing or non-integer value, and an empty optional never
// equals 1, so those cases give false.
bool is_one(const json::Value& value) { return as_i64(value) == 1; }

// A run of 1 to `max` digits at `pos`; advances `pos`.
std::optional<std::int64_t> read_digits(std::string_view text, std::size_t& pos, std::size_t max) {
  const std::size_t start = pos;
  while (pos < text.size() && pos - start < max && text[pos] >= '0' && text[pos] <= '9') ++pos;
  // No digit at `pos` means no match, so a lone sign or an empty field fails the whole parse.
  if (pos == start) return std::nullopt;
  std::int64_t value = 0;
  // The range holds only ASCII digits, and at most 9 of them fit in int64, so from_chars cannot
  // fail here and its result needs no check.
  std::from_chars(text.data() + start, text.data() + pos, value);
  return value;
}

bool read_literal(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

// Gregorian rule: 1900 is not a leap year, 2000 is.
bool leap_year(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

unsigned days_in_month(std::int64_t year, std::int64_t month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && leap_year(year)) return 29;
  // The month must already be in 1..12, or this indexes past the table. parse_utc_datetime checks
  // the month before it calls this.
  return kDays[month - 1];
}

// "%Y-%m-%d %H:%M:%S" read as UTC; the whole text must match.
std::optional<std::int64_t> parse_utc_datetime(std::string_view text) {
  std::size_t pos = 0;
  bool negative = false;
  // One optional sign is allowed before the year; '-' makes the year negative.
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) negative = text[pos++] == '-';
  // The year takes 1 to 9 digits, so a short year such as "24-01-01 00:00:00" is accepted as year
  // 24.
  auto year = read_digits(text, pos, 9);
  if (!year || !read_literal(text, pos, '-')) return std::nullopt;
  auto month = read_digits(text, pos, 2);
  if (!month || !read_literal(text, pos, '-')) return std::nullopt;
  auto day = read_digits(text, pos, 2);
  if (!day || !read_literal(text, pos, ' ')) return std::nullopt;
  auto hour = read_digits(text, pos, 2);
  if (!hour || !read_literal(text, pos, ':')) return std::nullopt;
  auto minute = read_digits(text, pos, 2);
  if (!minute || !read_literal(text, pos, ':')) return std::nullopt;
  auto second = read_digits(text, pos, 2);
  // Any trailing text after the seconds rejects the value.
  if (!second || pos != text.size()) return std::nullopt;
  const std::int64_t y = negative ? -*year : *year;
  // The month test comes first in this condition, so days_in_month only ever sees a valid month.
  // Day 30 of February is rejected.
  if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(y, *month)) return std::nullopt;
  // A leap second (60) is rejected.
  if (*hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  return days_from_civil(y, static_cast<unsigned>(*month), static_cast<unsigned>(*day)) * 86400 +
         *hour * 3600 + *minute * 60 + *second;
}

}  // namespace

PanelResult<UserInfo> SSPanelClient::get_user_info(const Session& session,
                                                   std::stop_token stop) const {
  // Logs only whether the token is a cookie, never the token itself.
  log::info(kTarget,
            fmt::format("[sspanel] get_user_info 开始 panel_url={} cookie_session={}",
                        redacted(session.panel_url), looks_like_session_cookie(session.token)));
  // `stop` is copied here, not moved, because resolve_class_name needs it again below.
  auto reply = user_info_reply(*this, session, "get_user_info", stop);
  if (!reply) return std::unexpected(std::move(reply.error()));
  // Missing "info" or "user" members are read through member like any other, so the fields below
  // take their fallbacks.
  const json::Value& user = member(member(*reply, "info"), "user");

  UserInfo info;
  info.id = as_i64(member(user, "id"));
  info.email = as_text(member(user, "email")).value_or("");
  info.username = as_text(member(user, "user_name"));
  // When "user_name" is absent or not text, "name" is used instead.
  if (!info.username) info.username = as_text(member(user, "name"));
  // A missing class looks up class 0 and can trigger a "/getusershops" fetch. plan_id just below
  // stays empty in that case.
  info.plan_name =
      resolve_class_name(*this, session, as_i64(member(user, "class")).value_or(0), stop);
  info.plan_id = as_i64(member(user, "class"));
  info.balance = money_in_hundredths(member(user, "money"));
  info.total_traffic = as_u64(member(user, "transfer_enable")).value_or(0);
  info.upload = as_u64(member(user, "u")).value_or(0);
  info.download = as_u64(member(user, "d")).value_or(0);
  // Used traffic is upload plus download. remaining_traffic derives the rest from the total.
  info.used_traffic = info.upload + info.download;
  info.remaining_traffic = remaining_traffic(info.total_traffic, info.used_traffic);
  // "class_expire" takes precedence over "expire_in" here; get_subscription checks them in the
  // opposite order.
  auto expires = parse_panel_datetime(member(user, "class_expire"));
  if (!expires) expires = parse_panel_datetime(member(user, "expire_in"));
  if (expires) info.expire_time = utc_from_unix(*expires);
  info.online_count =
      static_cast<std::uint32_t>(as_u64(member(user, "online_ip_count")).value_or(0));
  info.device_limit = as_i64(member(user, "node_connector"));
  info.uuid = as_text(member(user, "uuid"));
  info.avatar_url = as_text(member(user, "gravatar"));
  info.is_able_to_checkin = checkin_allowed(member(user, "is_able_to_checkin"));
  info.invite_code = as_text(member(user, "invite_code"));
  info.telegram_id = as_i64(member(user, "telegram_id"));
  // Each reminder flag is true only when its member is the integer 1.
  info.remind_expire = is_one(member(user, "remind_expire"));
  info.remind_traffic = is_one(member(user, "remind_traffic"));
  return info;
}

PanelResult<SubscriptionInfo> SSPanelClient::get_subscription(const Session& session,
                                                              std::stop_token stop) const {
  log::info(kTarget, fmt::format("[sspanel] get_subscription 开始 panel_url={}",
                                 redacted(session.panel_url)));
  auto reply = user_info_reply(*this, session, "get_subscription", stop);
  if (!reply) return std::unexpected(std::move(reply.error()));
  const json::Value& info = member(*reply, "info");
  const json::Value& user = member(info, "user");
  const json::Value& sub_info = member(info, "subInfo");

  SubscriptionInfo sub;
  // The token is computed even when subInfo carries a ready address, so token_usable reflects the
  // token alone.
  sub.token = sspanel_sub_token(info);
  sub.token_usable = !sub.token.empty();
  auto clash = as_text(member(sub_info, "clash"));
  auto link = as_text(member(sub_info, "link"));
  // Order of choice: subInfo.clash, then subInfo.link, then "<panel_url>/link/<token>?sub=3".
  // Empty texts are skipped, so token "abc" gives "<panel_url>/link/abc?sub=3".
  if (clash && !clash->empty()) {
    log::debug(kTarget, "[sspanel] subscribe_url 使用 subInfo.clash 字段");
    sub.subscribe_url = std::move(*clash);
  } else if (link && !link->empty()) {
    log::debug(kTarget, "[sspanel] subscribe_url 使用 subInfo.link 字段");
    sub.subscribe_url = std::move(*link);
  } else if (!sub.token.empty()) {
    log::debug(kTarget,
               "[sspanel] subscribe_url 自行拼接 /link/<token>?sub=3 (subInfo 无 clash/link)");
    sub.subscribe_url = fmt::format("{}/link/{}?sub=3", session.panel_url, sub.token);
  } else {
    // With nothing to build from, subscribe_url keeps its default value.
    log::warn(kTarget, "[sspanel] ⚠ subscribe_url 为空 (clash/link/sub_token 全部缺失)");
  }
  sub.plan_name =
      resolve_class_name(*this, session, as_i64(member(user, "class")).value_or(0), stop);
  sub.upload = as_u64(member(user, "u")).value_or(0);
  sub.download = as_u64(member(user, "d")).value_or(0);
  sub.total = as_u64(member(user, "transfer_enable")).value_or(0);
  // "expire_in" is checked before "class_expire", the reverse of get_user_info.
  sub.expired_at = parse_panel_datetime(member(user, "expire_in"));
  if (!sub.expired_at) sub.expired_at = parse_panel_datetime(member(user, "class_expire"));
  // This panel never allows starting a new period.
  sub.allow_new_period = false;
  return sub;
}

std::string sspanel_sub_token(const json::Value& info) {
  const json::Value& user = member(info, "user");
  const json::Value& sub_info = member(info, "subInfo");
  const json::Value* candidates[] = {&member(info, "ssrSubToken"),  &member(user, "ssrSubToken"),
                                     &member(sub_info, "subToken"), &member(sub_info, "sub_token"),
                                     &member(user, "token"),        &member(user, "passwd")};
  for (const json::Value* candidate : candidates) {
    auto text = as_text(*candidate);
    if (!text) continue;
    const std::string_view trimmed = unicode::trim(*text);
    // The first candidate that is non-blank text and not cookie-like wins. A field holding
    // "PHPSESSID=..." is skipped instead of becoming the token.
    if (!trimmed.empty() && !looks_like_session_cookie(trimmed)) return std::string(trimmed);
  }
  return {};
}

std::optional<std::int64_t> parse_panel_datetime(const json::Value& value) {
  if (auto text = as_text(value)) {
    const std::string_view trimmed = unicode::trim(*text);
    // A blank text gives none without an attempt to parse it.
    if (trimmed.empty()) return std::nullopt;
    auto utc = parse_utc_datetime(trimmed);
    if (!utc) return std::nullopt;
    // Wall-clock UTC+08:00 to Unix seconds: "1970-01-01 08:00:00" reads as 28800, minus 28800
    // gives 0.
    return *utc - kPanelUtcOffset;
  }
  auto integer = as_i64(value);
  // Zero means unset. Negative integers pass through as they are.
  if (!integer || *integer == 0) return std::nullopt;
  return integer;
}

}  // namespace quelt::panel
