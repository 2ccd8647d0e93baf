/*
 * Talks to a PPanel panel and turns its replies into the shared Session, UserInfo,
 * SubscriptionInfo and PanelPlan records. Every reply passes check_ppanel_response, which maps the
 * panel's code to its data member, an auth failure or an API error. get_subscription first needs
 * the site configuration to build the subscribe URL; that configuration is kept per base URL in a
 * process-wide SiteConfigCache with an age limit. get_user_info calls get_subscription to fill the
 * plan and traffic fields, and still returns its basic fields when that fails. Login uses a
 * freshly built transport, while authenticated calls use the client shared per token.
 */
#include "panel/ppanel.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "foundation/redact.h"
#include "panel/classify.h"
#include "panel/log_redaction.h"
#include "panel/reply_fields.h"
#include "platform/ascii_text.h"
#include "platform/log.h"
#include "platform/unicode.h"

namespace quelt::panel {
namespace {

constexpr std::string_view kTarget = "proxy_panel::ppanel";
// Above this a time member is in milliseconds.
constexpr std::int64_t kMillisecondsFrom = 1'000'000'000'000;

// Non-text values and absent members give an empty string, just like blank text.
std::string trimmed_text(const json::Value& value) {
  auto text = as_text(value);
  return text ? std::string(unicode::trim(*text)) : std::string();
}

// Unlike trimmed_text, white space is kept; only absent or zero-length text counts as none.
std::optional<std::string> non_empty_text(const json::Value& value) {
  auto text = as_text(value);
  if (!text || text->empty()) return std::nullopt;
  return text;
}

// On overflow the result is clamped toward the sign of the true product: factors of opposite sign
// give kI64Min, otherwise kI64Max.
std::int64_t saturating_mul(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (!__builtin_mul_overflow(a, b, &out)) return out;
  return (a < 0) != (b < 0) ? kI64Min : kI64Max;
}

// A time member as whole Unix seconds.
std::int64_t normalized_time(const json::Value& value) {
  std::int64_t seconds = 0;
  // An unsigned value beyond the i64 range clamps to kI64Max, an integer passes through, and
  // anything else is read as a double and truncated.
  if (value.is_number_unsigned() &&
      value.get<std::uint64_t>() > static_cast<std::uint64_t>(kI64Max)) {
    seconds = kI64Max;
  } else if (auto integer = as_i64(value)) {
    seconds = *integer;
  } else {
    seconds = truncate_to_i64(value.get<double>());
  }
  // A value above 10^12 is taken as milliseconds: 1700000000000 becomes 1700000000, while
  // 1700000000 stays as it is.
  return seconds > kMillisecondsFrom ? seconds / 1000 : seconds;
}

// Null, or text that is blank after trimming, gives none. A JSON value that is not text is dumped
// to text and then handled like text.
std::optional<std::string> plan_content(const json::Value& description) {
  if (description.is_null()) return std::nullopt;
  std::string text;
  if (auto raw = as_text(description)) {
    text = unicode::trim(*raw);
    if (text.empty()) return std::nullopt;
  } else {
    text = json::dump(description);
  }
  // Text starting with '[' is parsed too, but only an object is reformatted. An array or text that
  // does not parse falls through to the text as it stands.
  if (text.starts_with('{') || text.starts_with('[')) {
    auto doc = json::parse(text);
    if (doc && doc->is_object()) {
      std::string built;
      if (auto summary = as_text(member(*doc, "description"))) {
        const std::string_view trimmed = unicode::trim(*summary);
        if (!trimmed.empty()) built += std::string(trimmed) + "\n\n";
      }
      const json::Value& features = member(*doc, "features");
      if (features.is_array()) {
        for (const json::Value& feature : features) {
          auto label = as_text(member(feature, "label"));
          if (!label) continue;
          const std::string_view trimmed = unicode::trim(*label);
          if (!trimmed.empty()) built += "- " + std::string(trimmed) + "\n";
        }
      }
      // The outer trim drops the final newline. For example
      // {"description":"Fast","features":[{"label":"HD"}]} gives "Fast\n\n- HD". An object that
      // yields nothing returns the raw text.
      std::string result(unicode::trim(built));
      if (!result.empty()) return result;
    }
  }
  return text;
}

// The price field a period of `quantity` units of `unit` is shown in.
std::optional<std::int64_t> PanelPlan::*price_field(std::string_view unit, std::int64_t quantity) {
  if (unit == "month") {
    switch (quantity) {
      case 1:
        return &PanelPlan::month_price;
      case 3:
        return &PanelPlan::quarter_price;
      case 6:
        return &PanelPlan::half_year_price;
      case 12:
        return &PanelPlan::year_price;
      case 24:
        return &PanelPlan::two_year_price;
      case 36:
        return &PanelPlan::three_year_price;
      default:
        return nullptr;
    }
  }
  if (unit == "quarter") {
    switch (quantity) {
      case 1:
        return &PanelPlan::quarter_price;
      case 2:
        return &PanelPlan::half_year_price;
      case 4:
        return &PanelPlan::year_price;
      default:
        return nullptr;
    }
  }
  if (unit == "year") {
    switch (quantity) {
      case 1:
        return &PanelPlan::year_price;
      case 2:
        return &PanelPlan::two_year_price;
      case 3:
        return &PanelPlan::three_year_price;
      default:
        return nullptr;
    }
  }
  return quantity == 1 ? &PanelPlan::onetime_price : nullptr;
}

// Only the first email method counts: when its identifier is empty the result is none, and later
// entries are not looked at.
std::optional<std::string> auth_email(const json::Value& methods) {
  if (!methods.is_array()) return std::nullopt;
  for (const json::Value& method : methods) {
    if (as_text(member(method, "auth_type")) != "email") continue;
    return non_empty_text(member(method, "auth_identifier"));
  }
  return std::nullopt;
}

SubscriptionInfo empty_subscription() { return SubscriptionInfo{}; }

}  // namespace

SiteConfigCache::SiteConfigCache(Clock now) : now_(std::move(now)) {}

std::optional<json::Value> SiteConfigCache::fresh(std::string_view base_url) const {
  // The clock is read before the lock is taken, so the clock call never runs under the mutex.
  const auto now = now_();
  std::lock_guard lock(mu_);
  auto it = entries_.find(base_url);
  if (it == entries_.end()) return std::nullopt;
  // A time stored "later" than now (a clock that moved back) counts as fresh.
  if (it->second.stored > now ||
      std::chrono::duration_cast<std::chrono::seconds>(now - it->second.stored) < kMaxAge) {
    return it->second.data;
  }
  return std::nullopt;
}

void SiteConfigCache::store(std::string base_url, json::Value data) {
  const auto now = now_();
  std::lock_guard lock(mu_);
  // At kCapacity every entry is dropped before the insert, not just the oldest. A key that is
  // already present still counts toward the full check.
  if (entries_.size() >= kCapacity) entries_.clear();
  entries_.insert_or_assign(std::move(base_url), Entry{now, std::move(data)});
}

std::size_t SiteConfigCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

std::shared_ptr<SiteConfigCache> process_site_config_cache() {
  // One instance for the process, so every PPanelClient reads and fills the same cached site
  // configs.
  static const std::shared_ptr<SiteConfigCache> cache = std::make_shared<SiteConfigCache>();
  return cache;
}

PPanelClient::PPanelClient(std::string_view base_url, std::optional<std::string> proxy,
                           std::string_view user_agent)
    : inner_(build_http_client_or_log(build_http_client(proxy)), base_url, kPPanelApiPrefix),
      user_agent_(unicode::trim(user_agent)),
      proxy_(std::move(proxy)),
      site_configs_(process_site_config_cache()) {
  // The trimmed agent is kept in user_agent_, so plain_request and authed_request apply the same
  // value.
  inner_.set_user_agent(user_agent_);
}

// Every call builds a new transport with its own cookie store. Requests made before login
// therefore share no cookies or connections.
PanelHttpClient PPanelClient::plain_request() const {
  PanelHttpClient client(build_http_client_or_log(build_http_client(proxy_)), base_url(),
                         kPPanelApiPrefix);
  client.set_user_agent(user_agent_);
  return client;
}

PanelHttpClient PPanelClient::authed_request(const Session& session) const {
  // Uses the session's stored panel URL and prefix rather than this client's base URL; an absent
  // prefix falls back to kPPanelApiPrefix.
  PanelHttpClient client = shared_http_client(
      session.panel_url, session.api_prefix.value_or(std::string(kPPanelApiPrefix)), proxy_,
      session.token);
  client.inject_token(session.token);
  client.set_user_agent(user_agent_);
  return client;
}

PanelResult<Session> PPanelClient::login(std::string_view email, std::string_view password,
                                         std::optional<std::string_view> captcha,
                                         std::stop_token stop) const {
  log::info(kTarget, fmt::format("[ppanel] login 开始 base_url={} email={}", redacted(base_url()),
                                 mask_email(email)));
  // The captcha is only noted in the log and is never sent to the panel.
  if (captcha)
    log::info(kTarget, "[ppanel] login 收到 recaptcha_data，ppanel 不消费该字段（忽略）");
  json::Value body = {{"email", std::string(email)}, {"password", std::string(password)}};
  auto reply = plain_request().post_json("/auth/login", body, std::move(stop));
  if (!reply) return std::unexpected(std::move(reply.error()));
  auto data = check_ppanel_response(*reply, "login");
  if (!data) return std::unexpected(std::move(data.error()));
  // A missing, non-text or empty token counts as an invalid response, and a preview of the body is
  // logged.
  auto token = non_empty_text(member(*data, "token"));
  if (!token) {
    log::warn(kTarget, fmt::format("[ppanel] login 缺少 token 字段 body={}", body_preview(*reply)));
    return std::unexpected(PanelError::invalid_response("Missing token in login response"));
  }
  // api_prefix stays absent, so later authenticated requests use kPPanelApiPrefix.
  return Session{.token = std::move(*token),
                 .panel_url = base_url(),
                 .panel_type = PanelType::PPanel,
                 .api_prefix = std::nullopt};
}

PanelResult<UserInfo> PPanelClient::get_user_info(const Session& session,
                                                  std::stop_token stop) const {
  log::info(kTarget,
            fmt::format("[ppanel] get_user_info 开始 panel_url={}", redacted(session.panel_url)));
  auto reply = authed_request(session).get("/public/user/info", {}, true, stop);
  if (!reply) return std::unexpected(std::move(reply.error()));
  auto data = check_ppanel_response(*reply, "get_user_info");
  if (!data) return std::unexpected(std::move(data.error()));

  UserInfo info;
  info.id = as_i64(member(*data, "id"));
  // The email comes from the first auth method of type email, and is empty when there is none.
  info.email = auth_email(member(*data, "auth_methods")).value_or("");
  info.balance = as_i64(member(*data, "balance")).value_or(0);
  info.commission_balance = as_i64(member(*data, "commission")).value_or(0);
  info.avatar_url = non_empty_text(member(*data, "avatar"));
  info.invite_code = non_empty_text(member(*data, "refer_code"));
  info.gift_amount = as_i64(member(*data, "gift_amount"));
  // The notify flags are read leniently (1 or 0, "true" or "false") with false as the fallback, so
  // all four are always set.
  info.enable_balance_notify = json_as_bool(member(*data, "enable_balance_notify"), false);
  info.enable_login_notify = json_as_bool(member(*data, "enable_login_notify"), false);
  info.enable_subscribe_notify = json_as_bool(member(*data, "enable_subscribe_notify"), false);
  info.enable_trade_notify = json_as_bool(member(*data, "enable_trade_notify"), false);

  // The stop token is moved here because this is its last use. A failed subscription read is only
  // logged, and the basic info is returned.
  auto sub = get_subscription(session, std::move(stop));
  if (!sub) {
    log::warn(kTarget, fmt::format("[ppanel] get_user_info 订阅回填失败（返回基础信息）err={}",
                                   to_string(sub.error())));
    return info;
  }
  if (sub->plan_name && !sub->plan_name->empty()) info.plan_name = *sub->plan_name;
  info.plan_id = sub->plan ? std::optional(sub->plan->id) : std::nullopt;
  info.upload = sub->upload;
  info.download = sub->download;
  info.total_traffic = sub->total;
  // Used traffic is upload plus download. Remaining floors at zero, so a total of 100 with 120
  // used gives 0.
  info.used_traffic = info.upload + info.download;
  info.remaining_traffic =
      info.total_traffic >= info.used_traffic ? info.total_traffic - info.used_traffic : 0;
  // An expiry outside the range that utc_from_unix accepts leaves expire_time absent.
  info.expire_time = sub->expired_at ? utc_from_unix(*sub->expired_at) : std::nullopt;
  return info;
}

PanelResult<SubscriptionInfo> PPanelClient::get_subscription(const Session& session,
                                                             std::stop_token stop) const {
  log::info(kTarget, fmt::format("[ppanel] get_subscription 开始 panel_url={}",
                                 redacted(session.panel_url)));
  PanelHttpClient client = authed_request(session);
  // The site config comes from the cache or from a request before the subscription is read, and a
  // failure here fails the whole call.
  auto site = site_config(client, *site_configs_, stop);
  if (!site) return std::unexpected(std::move(site.error()));
  auto reply = client.get("/public/user/subscribe", {}, true, std::move(stop));
  if (!reply) return std::unexpected(std::move(reply.error()));
  auto data = check_ppanel_response(*reply, "get_subscription");
  if (!data) return std::unexpected(std::move(data.error()));

  json::Value list = member(*data, "list");
  // A missing or empty list gives the default record: empty URL and token, and token_usable false.
  if (!list.is_array() || list.empty()) {
    log::info(kTarget, "[ppanel] get_subscription 账号无任何订阅条目");
    return empty_subscription();
  }
  for (json::Value& entry : list) {
    if (!entry.is_object()) continue;
    // Numeric time members of each object entry are rewritten in list as whole seconds, so the
    // expiry comparison below works in seconds even when the panel sends milliseconds.
    for (const char* key :
         {"start_time", "expire_time", "finished_at", "reset_time", "created_at", "updated_at"}) {
      auto it = entry.find(key);
      if (it != entry.end() && it->is_number()) *it = normalized_time(*it);
    }
  }

  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  const json::Value* chosen = nullptr;
  int chosen_score = -1;
  std::int64_t chosen_expire = 0;
  for (const json::Value& entry : list) {
    // Each entry gets one point when its traffic is unlimited (0) or not used up, and one more
    // when it has no expiry (0) or expires after now.
    const std::int64_t expire = as_i64(member(entry, "expire_time")).value_or(0);
    const std::int64_t traffic = as_i64(member(entry, "traffic")).value_or(0);
    const std::int64_t used =
        as_i64(member(entry, "upload")).value_or(0) + as_i64(member(entry, "download")).value_or(0);
    const int score =
        (traffic == 0 || used < traffic ? 1 : 0) + (expire == 0 || expire > now ? 1 : 0);
    // The highest score wins, and ties go to the later expire_time; on a full tie the earlier
    // entry stays. For example, an expired entry that still has traffic (score 1) loses to a live
    // one (score 2).
    if (chosen == nullptr || score > chosen_score ||
        (score == chosen_score && expire > chosen_expire)) {
      chosen = &entry;
      chosen_score = score;
      chosen_expire = expire;
    }
  }

  // chosen is set on the first pass of the loop, because the list is not empty here.
  const json::Value& entry = *chosen;
  SubscriptionInfo sub;
  sub.token = as_text(member(entry, "token")).value_or("");
  // An empty token is unusable, and ppanel_subscribe_url then returns an empty URL.
  sub.token_usable = !sub.token.empty();
  sub.plan = parse_ppanel_plan(member(entry, "subscribe"));
  if (sub.plan) sub.plan_name = sub.plan->name;
  sub.upload = as_u64(member(entry, "upload")).value_or(0);
  sub.download = as_u64(member(entry, "download")).value_or(0);
  sub.total = as_u64(member(entry, "traffic")).value_or(0);
  auto expired_at = as_i64(member(entry, "expire_time"));
  // An expire_time of 0 or below means no expiry and stays absent.
  if (expired_at && *expired_at >= 1) sub.expired_at = expired_at;
  sub.allow_new_period = false;
  // The session's panel URL serves as the fallback host when the site config names no subscribe
  // domain.
  sub.subscribe_url = ppanel_subscribe_url(*site, sub.token, session.panel_url);
  return sub;
}

PanelResult<PPanelSiteConfig> site_config(const PanelHttpClient& client, SiteConfigCache& cache,
                                          std::stop_token stop) {
  // The cache key is the client's base URL. A fresh entry skips the request entirely, and only the
  // data of a successful reply is stored.
  const std::string& key = client.base_url();
  if (auto data = cache.fresh(key)) return parse_site_config(*data);
  auto reply = client.get("/common/site/config", {}, true, std::move(stop));
  if (!reply) return std::unexpected(std::move(reply.error()));
  auto data = check_ppanel_response(*reply, "site_config");
  if (!data) return std::unexpected(std::move(data.error()));
  cache.store(key, *data);
  // The log lists at most ten top-level keys of data, or None when data is not an object.
  std::string keys = "None";
  if (data->is_object()) {
    std::vector<std::string> names;
    for (auto it = data->begin(); it != data->end() && names.size() < 10; ++it) {
      names.push_back(it.key());
    }
    keys = "Some(" + debug_list(names) + ")";
  }
  log::info(kTarget,
            fmt::format("[ppanel] site_config 已缓存 base={} keys={}", redacted(key), keys));
  return parse_site_config(*data);
}

PPanelSiteConfig parse_site_config(const json::Value& data) {
  // Missing members give empty strings and false, so a bare config leads ppanel_subscribe_url to
  // its panel-URL form.
  const json::Value& subscribe = member(data, "subscribe");
  return PPanelSiteConfig{.subscribe_domain = trimmed_text(member(subscribe, "subscribe_domain")),
                          .subscribe_path = trimmed_text(member(subscribe, "subscribe_path")),
                          .pan_domain = json_as_bool(member(subscribe, "pan_domain"), false)};
}

PanelResult<json::Value> check_ppanel_response(const json::Value& reply,
                                               std::string_view operation) {
  // msg is preferred over message, and the text is empty when neither member is text.
  std::string message = as_text(member(reply, "msg"))
                            .or_else([&] { return as_text(member(reply, "message")); })
                            .value_or("");
  auto code = as_i64(member(reply, "code"));
  if (!code) {
    log::warn(kTarget, fmt::format("[ppanel] {} 响应缺 code 字段（协议漂移?） body={}", operation,
                                   body_preview(reply)));
    return std::unexpected(
        PanelError::invalid_response(fmt::format("Missing code in {} response", operation)));
  }
  // Codes 0 and 200 both mean success, and the data member is returned as member yields it.
  if (*code == 0 || *code == 200) return member(reply, "data");
  // Codes 40002 to 40005 inclusive mean the login is no longer valid and become auth_failed. Every
  // other code is an API error carrying the panel's message.
  if (*code >= 40002 && *code <= 40005) {
    log::info(kTarget,
              fmt::format("[ppanel] {} 登录态失效 code={} msg={}", operation, *code, message));
    return std::unexpected(PanelError::auth_failed(std::move(message)));
  }
  log::info(kTarget, fmt::format("[ppanel] {} 业务失败 code={} body={}", operation, *code,
                                 body_preview(reply)));
  return std::unexpected(PanelError::api(std::move(message)));
}

std::optional<PanelPlan> parse_ppanel_plan(const json::Value& value) {
  auto id = as_i64(member(value, "id"));
  // A plan needs an integer id; without one the whole plan is none.
  if (!id) return std::nullopt;
  PanelPlan plan;
  plan.id = *id;
  const std::int64_t unit_price = as_i64(member(value, "unit_price")).value_or(0);
  // unit_time defaults to month, and is trimmed and lower-cased before price_field looks it up.
  const std::string unit =
      ascii::lower(unicode::trim(as_text(member(value, "unit_time")).value_or("month")));
  plan.name = as_text(member(value, "name")).value_or("");
  plan.content = plan_content(member(value, "description"));
  const std::int64_t traffic = as_i64(member(value, "traffic")).value_or(0);
  // Divides by 2^30 and rounds, so 10737418240 gives 10. Zero or negative traffic gives 0.
  plan.transfer_enable =
      traffic >= 1 ? round_to_i64(static_cast<double>(traffic) / 1073741824.0) : 0;
  // Zero or negative limits are treated as absent.
  auto positive = [](std::optional<std::int64_t> v) { return v && *v > 0 ? v : std::nullopt; };
  plan.speed_limit = positive(as_i64(member(value, "speed_limit")));
  plan.device_limit = positive(as_i64(member(value, "device_limit")));
  plan.show = json_as_bool(member(value, "show"), false);

  struct Discount {
    std::int64_t quantity;
    double rate;
  };
  std::vector<Discount> discounts;
  const json::Value& listed = member(value, "discount");
  if (listed.is_array()) {
    for (const json::Value& element : listed) {
      auto rate = as_f64(member(element, "discount"));
      if (!rate) continue;
      const std::int64_t quantity = as_i64(member(element, "quantity")).value_or(0);
      // Only periods longer than one unit with a positive rate are kept; quantity 1 always takes
      // the plain unit price.
      if (quantity > 1 && *rate > 0) discounts.push_back({quantity, *rate});
    }
  }
  // stable_sort keeps the panel's order among equal quantities, so the later duplicate's price is
  // the one left in the field.
  std::stable_sort(discounts.begin(), discounts.end(),
                   [](const Discount& a, const Discount& b) { return a.quantity < b.quantity; });
  std::vector<std::pair<std::int64_t, std::int64_t>> prices = {{1, unit_price}};
  for (const Discount& d : discounts) {
    const double base = static_cast<double>(saturating_mul(d.quantity, unit_price));
    // The rate is a percentage: unit price 1000, quantity 3 and rate 90 give round(3000 * 90 /
    // 100) = 2700, which lands in quarter_price when the unit is month.
    prices.emplace_back(d.quantity, round_to_i64(base * d.rate / 100.0));
  }
  for (const auto& [quantity, price] : prices) {
    auto field = price_field(unit, quantity);
    // A period without a matching field is logged and its price dropped.
    if (field == nullptr) {
      log::info(kTarget, fmt::format("[ppanel] 套餐周期无对应展示字段被跳过 unit_time={} qty={}",
                                     unit, quantity));
      continue;
    }
    plan.*field = price;
  }
  return plan;
}

bool json_as_bool(const json::Value& value, bool default_value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) {
    // A number that as_i64 cannot read gives the default; an integer counts as true when nonzero.
    auto integer = as_i64(value);
    return integer ? *integer != 0 : default_value;
  }
  if (auto text = as_text(value)) {
    const std::string lowered = unicode::to_lowercase(*text);
    // Text matches "1", "true", "0" or "false" without regard to case; any other text gives the
    // default.
    if (lowered == "1" || lowered == "true") return true;
    if (lowered == "0" || lowered == "false") return false;
  }
  return default_value;
}

std::string ppanel_subscribe_url(const PPanelSiteConfig& site, std::string_view token,
                                 std::string_view panel_url) {
  auto strip_trailing_slashes = [](std::string text) {
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
  };
  // Without a token there is no URL, whatever the config says.
  if (token.empty()) return {};
  const std::string& domain = site.subscribe_domain;
  // With pan_domain set, the token becomes the first label of the domain. Any http or https scheme
  // is stripped and trailing slashes are dropped, and the result is always https and ends in '/'.
  if (!domain.empty() && site.pan_domain) {
    std::string_view host = domain;
    if (host.starts_with("https://")) {
      host.remove_prefix(8);
    } else if (host.starts_with("http://")) {
      host.remove_prefix(7);
    }
    return fmt::format("https://{}.{}/", token, strip_trailing_slashes(std::string(host)));
  }
  // A domain and a path give domain, path and a token query. A domain without a scheme gets https,
  // and a path without a leading '/' gets one.
  if (!domain.empty() && !site.subscribe_path.empty()) {
    std::string host = domain.starts_with("http://") || domain.starts_with("https://")
                           ? domain
                           : "https://" + domain;
    std::string path =
        site.subscribe_path.starts_with('/') ? site.subscribe_path : "/" + site.subscribe_path;
    return fmt::format("{}{}?token={}", strip_trailing_slashes(std::move(host)), path, token);
  }
  // Otherwise the panel URL itself, without trailing slashes, serves the config under
  // /v1/subscribe/config.
  return fmt::format("{}/v1/subscribe/config?token={}",
                     strip_trailing_slashes(std::string(panel_url)), token);
}

}  // namespace quelt::panel
