/*
 * Implements the V2Board client. Each operation takes a request client from authed_request (login
 * uses inner_ instead), sends one GET or POST, and reads the reply's "data" member through lenient
 * accessors that fall back to defaults. get_user_info passes its result to supplement_user_info,
 * which may make a second request through get_subscription. plan_price turns the various price
 * encodings into hundredths, and parse_server_rates keeps named servers with range-checked rates.
 */
#include "panel/v2board.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "foundation/redact.h"
#include "panel/classify.h"
#include "panel/log_redaction.h"
#include "panel/reply_fields.h"
#include "platform/log.h"
#include "platform/unicode.h"

namespace quelt::panel {
namespace {

constexpr std::string_view kTarget = "proxy_panel::v2board";

// A price in hundredths: the direct member is already in hundredths, the
// member of "prices" is in whole units.
std::optional<std::int64_t> plan_price(const json::Value& plan, std::string_view direct,
                                       std::string_view in_prices) {
  // A direct member that is a number always wins; "prices" is consulted only when it is not a
  // number.
  const json::Value& value = member(plan, direct);
  if (value.is_number()) {
    // An unsigned JSON number above the int64 maximum is clamped to kI64Max instead of being
    // converted.
    if (value.is_number_unsigned() &&
        value.get<std::uint64_t>() > static_cast<std::uint64_t>(kI64Max)) {
      return kI64Max;
    }
    // Integers are already hundredths and pass through; other numbers go through round_to_i64.
    if (auto integer = as_i64(value)) return *integer;
    return round_to_i64(value.get<double>());
  }
  const json::Value& prices = member(plan, "prices");
  // Without a "prices" object that holds the key, the price is absent rather than zero.
  if (!prices.is_object() || !prices.contains(in_prices)) return std::nullopt;
  const json::Value& units = member(prices, in_prices);
  // Whole units are multiplied by 100, so "monthly": 15 gives 1500. Comparing against kI64Max /
  // 100 first keeps the multiplication within range.
  if (auto integer = as_i64(units)) {
    // Saturating: a price beyond the range keeps the nearest limit.
    if (*integer > kI64Max / 100) return kI64Max;
    if (*integer < kI64Min / 100) return kI64Min;
    return *integer * 100;
  }
  // Floats and decimal strings are scaled before rounding, so 12.5 or "12.5" both give 1250.
  if (auto number = as_f64(units)) return round_to_i64(*number * 100.0);
  if (auto text = as_text(units)) {
    if (auto number = parse_decimal(*text)) return round_to_i64(*number * 100.0);
  }
  return std::nullopt;
}

// Only true, the integer 1 or the text "1" allow a new period; 2, "true", null or a missing member
// all read as false.
bool allow_new_period(const json::Value& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer()) return as_i64(value) == 1;
  if (auto text = as_text(value)) return *text == "1";
  return false;
}

// The flag is true only when as_i64 yields a value other than zero, which includes negatives; no
// value reads as false.
bool nonzero_flag(const json::Value& value) {
  auto integer = as_i64(value);
  return integer && *integer != 0;
}

}  // namespace

// The proxy is also kept in proxy_ because authed_request passes it on when it picks the shared
// HTTP client.
V2BoardClient::V2BoardClient(std::string_view base_url, std::optional<std::string> proxy)
    : inner_(build_http_client_or_log(build_http_client(proxy)), base_url, kV2BoardApiPrefix),
      proxy_(std::move(proxy)) {}

void V2BoardClient::set_user_agent(std::string_view user_agent) {
  // The trimmed value is kept for every later authed_request call and is applied to inner_, which
  // sends the login.
  user_agent_ = unicode::trim(user_agent);
  inner_.set_user_agent(user_agent_);
}

void V2BoardClient::set_middleware(std::string_view key, std::string_view path) {
  // Stored so that each request client from authed_request carries the same middleware settings as
  // inner_.
  middleware_key_ = key;
  middleware_path_ = path;
  inner_.set_middleware(key, path);
}

PanelHttpClient V2BoardClient::authed_request(const Session& session, Address address) const {
  // Address picks only the host; the prefix always comes from the session and falls back to
  // "/api/v1".
  const std::string& base = address == Address::OwnBase ? base_url() : session.panel_url;
  const std::string prefix = session.api_prefix.value_or(std::string(kV2BoardApiPrefix));
  // The shared HTTP client is looked up with base, prefix, proxy and token, so sessions with
  // different tokens do not pick the same entry.
  PanelHttpClient client = shared_http_client(base, prefix, proxy_, session.token);
  client.inject_token(session.token);
  // Middleware and User-Agent come from the values stored here, so setter calls made after
  // construction reach all later requests.
  client.set_middleware(middleware_key_, middleware_path_);
  client.set_user_agent(user_agent_);
  return client;
}

PanelResult<Session> V2BoardClient::login(std::string_view email, std::string_view password,
                                          std::optional<std::string_view> captcha,
                                          std::stop_token stop) const {
  // The email is masked and the base URL redacted; the password and captcha text are not logged.
  log::info(kTarget, fmt::format("[v2board] login 开始 base_url={} email={} recaptcha_set={}",
                                 redacted(base_url()), mask_email(email), captcha.has_value()));
  json::Value body = json::Value::object();
  body["email"] = std::string(email);
  body["password"] = std::string(password);
  // The member is sent whenever a captcha is given, even an empty one.
  if (captcha) body["recaptcha_data"] = std::string(*captcha);
  // Login goes through inner_, meaning this client's base URL with "/api/v1" and no token.
  auto reply = inner_.post_json("/passport/auth/login", body, std::move(stop));
  if (!reply) return std::unexpected(std::move(reply.error()));
  log::info(kTarget, fmt::format("[v2board] login 响应 {}", body_preview(*reply)));
  const json::Value& data = member(*reply, "data");
  auto token = as_text(member(data, "auth_data"));
  // "auth_data" is preferred; "token" is read only when auth_data is missing or is not text.
  if (!token) token = as_text(member(data, "token"));
  if (!token) {
    log::warn(kTarget, fmt::format("[v2board] login 缺少 token/auth_data 字段 body={}",
                                   body_preview(*reply)));
    // A successful request whose reply lacks both text tokens still fails the login.
    return std::unexpected(PanelError::invalid_response("Missing token in login response"));
  }
  // A null api_prefix makes later requests use the default "/api/v1".
  return Session{.token = std::move(*token),
                 .panel_url = base_url(),
                 .panel_type = PanelType::V2Board,
                 .api_prefix = std::nullopt};
}

PanelResult<UserInfo> V2BoardClient::get_user_info(const Session& session,
                                                   std::stop_token stop) const {
  log::info(kTarget,
            fmt::format("[v2board] get_user_info 开始 panel_url={}", redacted(session.panel_url)));
  // stop is copied here rather than moved, because supplement_user_info may use it again for the
  // subscription request.
  auto reply = authed_request(session, Address::SessionPanel).get("/user/info", {}, true, stop);
  if (!reply) return std::unexpected(std::move(reply.error()));
  log::info(kTarget, fmt::format("[v2board] get_user_info 响应 {}", body_preview(*reply)));
  UserInfo info = parse_v2board_user_info(member(*reply, "data"));
  return supplement_user_info(std::move(info), *this, session, "[v2board]", std::move(stop));
}

PanelResult<SubscriptionInfo> V2BoardClient::get_subscription(const Session& session,
                                                              std::stop_token stop) const {
  log::info(kTarget, fmt::format("[v2board] get_subscription 开始 panel_url={}",
                                 redacted(session.panel_url)));
  auto reply = authed_request(session, Address::SessionPanel)
                   .get("/user/getSubscribe", {}, true, std::move(stop));
  if (!reply) return std::unexpected(std::move(reply.error()));
  log::info(kTarget, fmt::format("[v2board] get_subscription 响应 {}", body_preview(*reply)));
  const json::Value& data = member(*reply, "data");
  SubscriptionInfo sub;
  const json::Value& plan = member(data, "plan");
  // When "plan" is null or not an object, both plan and plan_name stay empty.
  if (plan.is_object()) {
    sub.plan = parse_v2board_plan(plan);
    sub.plan_name = as_text(member(plan, "name"));
  }
  sub.allow_new_period = allow_new_period(member(data, "allow_new_period"));
  sub.subscribe_url = as_text(member(data, "subscribe_url")).value_or("");
  sub.token = as_text(member(data, "token")).value_or("");
  sub.token_usable = true;
  // reset_day is set only when as_u64 yields a value; otherwise the field keeps its default.
  if (auto day = as_u64(member(data, "reset_day"))) sub.reset_day = static_cast<std::uint8_t>(*day);
  sub.upload = as_u64(member(data, "u")).value_or(0);
  sub.download = as_u64(member(data, "d")).value_or(0);
  sub.total = as_u64(member(data, "transfer_enable")).value_or(0);
  sub.expired_at = as_i64(member(data, "expired_at"));
  return sub;
}

PanelResult<std::vector<ServerRate>> V2BoardClient::fetch_server_rates(const Session& session,
                                                                       std::stop_token stop) const {
  log::info(kTarget, fmt::format("[v2board] fetch_server_rates 开始 panel_url={}",
                                 redacted(session.panel_url)));
  PanelHttpClient client = authed_request(session, Address::SessionPanel);
  // The rates are optional: their failures must not raise errors or
  // overwrite the telemetry record of a real failure.
  client.set_quiet(true);
  auto reply = client.get("/user/server/fetch", {}, true, std::move(stop));
  if (!reply) return std::unexpected(std::move(reply.error()));
  const json::Value& data = member(*reply, "data");
  // Only an array is accepted. Any other data type becomes an invalid-response error, logged with
  // its JSON type name and the body length.
  if (data.is_array()) {
    std::vector<ServerRate> rates = parse_server_rates(data);
    std::size_t with_rate = 0;
    // with_rate counts the servers whose rate passed the range check in parse_server_rates and is
    // used only for the log.
    for (const auto& rate : rates) with_rate += rate.rate ? 1 : 0;
    log::info(kTarget, fmt::format("[v2board] fetch_server_rates 完成 servers={} with_rate={}",
                                   rates.size(), with_rate));
    return rates;
  }
  log::warn(kTarget,
            fmt::format("[v2board] fetch_server_rates data 不是数组 data_type={} body_len={}",
                        json_type_name(data), json::dump(*reply).size()));
  return std::unexpected(PanelError::invalid_response("Expected servers array"));
}

UserInfo parse_v2board_user_info(const json::Value& data) {
  UserInfo info;
  info.email = as_text(member(data, "email")).value_or("");
  info.total_traffic = as_u64(member(data, "transfer_enable")).value_or(0);
  info.upload = as_u64(member(data, "u")).value_or(0);
  info.download = as_u64(member(data, "d")).value_or(0);
  // Used traffic is upload plus download: u=100 and d=300 give 400, and remaining_traffic derives
  // the rest from transfer_enable.
  info.used_traffic = info.upload + info.download;
  info.remaining_traffic = remaining_traffic(info.total_traffic, info.used_traffic);
  // expire_time is set only when expired_at is an integer; null or a missing member leaves it
  // unset.
  if (auto expired = as_i64(member(data, "expired_at"))) info.expire_time = utc_from_unix(*expired);
  info.id = as_i64(member(data, "id"));
  info.username = as_text(member(data, "username"));
  info.plan_id = as_i64(member(data, "plan_id"));
  info.balance = as_i64(member(data, "balance")).value_or(0);
  info.commission_balance = as_i64(member(data, "commission_balance")).value_or(0);
  // TessvarClient overwrites this value with the count from "alive_ip".
  info.online_count = static_cast<std::uint32_t>(as_u64(member(data, "online_count")).value_or(0));
  info.device_limit = as_i64(member(data, "device_limit"));
  info.uuid = as_text(member(data, "uuid"));
  info.avatar_url = as_text(member(data, "avatar_url"));
  info.invite_code = as_text(member(data, "invite_code"));
  info.telegram_id = as_i64(member(data, "telegram_id"));
  // Any non-zero integer turns a reminder on; a missing member leaves it off.
  info.remind_expire = nonzero_flag(member(data, "remind_expire"));
  info.remind_traffic = nonzero_flag(member(data, "remind_traffic"));
  return info;
}

PanelPlan parse_v2board_plan(const json::Value& plan) {
  PanelPlan out;
  out.id = as_i64(member(plan, "id")).value_or(0);
  out.name = as_text(member(plan, "name")).value_or("");
  out.content = as_text(member(plan, "content"));
  out.month_price = plan_price(plan, "month_price", "monthly");
  out.quarter_price = plan_price(plan, "quarter_price", "quarterly");
  out.half_year_price = plan_price(plan, "half_year_price", "half_yearly");
  out.year_price = plan_price(plan, "year_price", "yearly");
  out.two_year_price = plan_price(plan, "two_year_price", "two_yearly");
  out.three_year_price = plan_price(plan, "three_year_price", "three_yearly");
  out.onetime_price = plan_price(plan, "onetime_price", "onetime");
  out.reset_price = plan_price(plan, "reset_price", "reset_traffic");
  out.transfer_enable = as_i64(member(plan, "transfer_enable")).value_or(0);
  out.speed_limit = as_i64(member(plan, "speed_limit"));
  out.capacity_limit = as_i64(member(plan, "capacity_limit"));
  out.device_limit = as_i64(member(plan, "device_limit"));
  const json::Value& show = member(plan, "show");
  // A missing or non-boolean "show" counts as shown, so an integer 0 does not hide the plan; only
  // an explicit false does.
  out.show = show.is_boolean() ? show.get<bool>() : true;
  return out;
}

std::vector<ServerRate> parse_server_rates(const json::Value& data) {
  std::vector<ServerRate> rates;
  // A non-array input gives an empty list rather than an error.
  if (!data.is_array()) return rates;
  for (const json::Value& element : data) {
    auto name = as_text(member(element, "name"));
    // Entries without a text name, or whose name is blank, are dropped entirely, so the result can
    // be shorter than data.
    if (!name || unicode::trim(*name).empty()) continue;
    const json::Value& raw = member(element, "rate");
    std::optional<double> rate = as_f64(raw);
    if (!rate) {
      // A rate sent as text, such as " 1.5 ", is trimmed and parsed as a decimal when it is not a
      // JSON number.
      if (auto text = as_text(raw)) rate = parse_decimal(unicode::trim(*text));
    }
    // A non-finite or out-of-range rate becomes none, but the server entry is kept. For example,
    // 1500 or -1 give a named server with no rate, while 0 and 1000 are kept.
    if (rate && !(std::isfinite(*rate) && *rate >= 0.0 && *rate <= 1000.0)) rate.reset();
    rates.push_back(ServerRate{std::move(*name), rate});
  }
  return rates;
}

UserInfo supplement_user_info(UserInfo info, const V2BoardClient& client, const Session& session,
                              std::string_view tag, std::stop_token stop) {
  // The subscription is requested only when the plan name is empty or used traffic is zero; if
  // both are already known, the info is returned unchanged without a request.
  if (!info.plan_name.empty() && info.used_traffic != 0) return info;
  log::info(kTarget,
            fmt::format("{} get_user_info 补充触发 plan_name_empty={} used_traffic_zero={} "
                        "→ 调 get_subscription",
                        tag, info.plan_name.empty(), info.used_traffic == 0));
  auto sub = client.get_subscription(session, std::move(stop));
  // A failed subscription request is logged but not propagated, so the caller still receives the
  // original info as a success.
  if (!sub) {
    log::warn(kTarget, fmt::format("{} get_user_info 补充失败（继续返回原始 info）err={}", tag,
                                   to_string(sub.error())));
    return info;
  }
  if (info.plan_name.empty()) {
    // The subscription's non-empty plan_name is preferred; otherwise the plan object's name is
    // used, even when that name is empty.
    if (sub->plan_name && !sub->plan_name->empty()) {
      info.plan_name = *sub->plan_name;
    } else if (sub->plan) {
      info.plan_name = sub->plan->name;
    }
  }
  // The four traffic fields are replaced together only when the subscription reports a non-zero
  // total. For example, u=1, d=2 and total=10 give used 3 out of 10.
  if (info.used_traffic == 0 && sub->total != 0) {
    info.upload = sub->upload;
    info.download = sub->download;
    info.used_traffic = info.upload + info.download;
    info.total_traffic = sub->total;
    info.remaining_traffic = remaining_traffic(info.total_traffic, info.used_traffic);
  }
  // An existing reset day is kept; only a missing one is taken from the subscription.
  if (!info.reset_day) info.reset_day = sub->reset_day;
  log::info(kTarget, fmt::format("{} get_user_info 补充完成 plan_name={} used_traffic={} "
                                 "total_traffic={}",
                                 tag, info.plan_name, info.used_traffic, info.total_traffic));
  return info;
}

}  // namespace quelt::panel
