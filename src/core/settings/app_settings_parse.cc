/*
 * Turns document text into AppSettings. parse_app_settings rejects oversized, blank, invalid, null
 * or empty documents, and documents without an apiSettings object holding a urls array.
 * read_sections then reads each section through the settings readers. After reading, it removes
 * non-http(s) URLs, caps the endpoint list and derives the primary and subscription URLs, in that
 * order, so the derived values come from the filtered, capped list. extract_sspanel_metron_raw
 * parses the text separately and returns only the sspanelMetronConfig object, re-serialised.
 */
#include "core/settings/app_settings_parse.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "core/settings/settings_items.h"
#include "core/settings/settings_readers.h"
#include "platform/ascii_text.h"
#include "platform/http.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/unicode.h"

namespace quelt {
namespace {

constexpr std::string_view kTarget = "proxy_ffi::quelt_core::app_settings";
constexpr std::size_t kParseErrorHeadBytes = 200;

// "Some([\"a\", \"b\"])" or "None", as the missing-apiSettings line shows keys.
std::string key_sample_text(const json::Value& root) {
  // When json_key_sample gives nothing, the text is "None".
  const auto keys = json_key_sample(root);
  if (!keys) return "None";
  std::vector<std::string> quoted;
  for (const std::string& key : *keys) quoted.push_back(json::debug_quote(key));
  return fmt::format("Some([{}])", fmt::join(quoted, ", "));
}

ApiSettings parse_api_settings(const json::Value& api) {
  ApiSettings settings;
  settings.urls = read_settings_items(json::member(api, "urls"), parse_api_url_entry);
  settings.subscription_urls = json_get_string_array(api, "subscriptionUrls");
  settings.subscription_prefix = json_get_string(api, "subscriptionPrefix");
  if (settings.subscription_prefix.empty()) settings.subscription_prefix = "/sub";
  settings.key = json_get_string(api, "key");
  settings.path = json_get_string(api, "path");
  return settings;
}

std::vector<std::string> parse_subscription_params(const json::Value* value) {
  std::vector<std::string> params;
  if (value == nullptr) return params;
  // A string is split into pairs by split_param_pairs. In an array, only string items containing
  // '=' are kept: ["a=1","b",2] gives ["a=1"]. Any other type gives no params.
  if (value->is_string()) return split_param_pairs(value->get_ref<const std::string&>());
  if (!value->is_array()) return params;
  for (const auto& item : *value) {
    if (item.is_string() && item.get_ref<const std::string&>().find('=') != std::string::npos) {
      params.push_back(item.get<std::string>());
    }
  }
  return params;
}

std::vector<SocialMediaLink> social_media_of(const json::Value* value,
                                             const TelegramConfig& telegram) {
  std::vector<SocialMediaLink> links = read_settings_items(value, parse_social_media_link);
  // Only when socialMedia yields no links, the telegram group URL and then the channel URL each
  // become a Telegram link when not empty.
  if (!links.empty()) return links;
  for (const std::string* url : {&telegram.group_url, &telegram.channel_url}) {
    if (!url->empty()) links.push_back({.name = "Telegram", .url = *url, .icon = "telegram"});
  }
  return links;
}

std::vector<ClashRulesSource> clash_rules_of(const json::Value& root) {
  const json::Value* value = json::member(root, "clashRulesUrls");
  // clashRulesUrls wins whenever present, even if unusable. clashRulesUrl is read only when the
  // plural key is absent.
  if (value == nullptr) value = json::member(root, "clashRulesUrl");
  return read_settings_items(value, parse_clash_rules_source);
}

void derive_api_urls(AppSettings& settings) {
  const auto& urls = settings.api_settings.urls;
  // The first non-subscription entry becomes the primary URL. For [sub S1, panel P1, panel P2],
  // the primary is P1 and subscription_api_urls is [S1]. With only subscription entries, the
  // primary is S1.
  const auto panel = std::find_if(urls.begin(), urls.end(),
                                  [](const ApiUrlEntry& entry) { return !entry.is_subscription; });
  if (panel != urls.end()) {
    settings.primary_api_url = panel->url;
  } else if (!urls.empty()) {
    settings.primary_api_url = urls.front().url;
  }
  for (const ApiUrlEntry& entry : urls) {
    if (entry.is_subscription) settings.subscription_api_urls.push_back(entry.url);
  }
}

// ---- outside URLs ----

void warn_dropped_urls(std::string_view section, std::size_t count) {
  if (count == 0) return;
  log::warn(kTarget,
            fmt::format("[AppSettings] 非 http(s) URL 已忽略 section={} count={}", section, count));
}

template <class Item, class Url>
std::size_t drop_unfetchable(std::vector<Item>& items, Url url_of) {
  // Returns how many items were removed, for warn_dropped_urls.
  const std::size_t before = items.size();
  std::erase_if(items, [&](const Item& item) { return !is_fetchable_url(url_of(item)); });
  return before - items.size();
}

std::size_t clear_unfetchable(RemoteSourceRef& source) {
  // An empty URL counts as naming nothing and is left alone. An unfetchable one is cleared and
  // reported as one drop, so the section then names no document.
  if (source.url.empty() || is_fetchable_url(source.url)) return 0;
  source.url.clear();
  return 1;
}

void drop_unfetchable_urls(AppSettings& s) {
  auto& api = s.api_settings;
  // The drops from both apiSettings lists are summed into one warning.
  warn_dropped_urls(
      "apiSettings",
      drop_unfetchable(api.urls, [](const ApiUrlEntry& e) { return e.url; }) +
          drop_unfetchable(api.subscription_urls, [](const std::string& url) { return url; }));
  warn_dropped_urls("clashRulesUrls", drop_unfetchable(s.clash_rules_urls, [](const auto& source) {
                      return source.url;
                    }));
  warn_dropped_urls(
      "extraSubscriptions",
      drop_unfetchable(s.extra_subscriptions.sources,
                       [](const ExtraSubscriptionSource& source) { return source.url; }));
  warn_dropped_urls("quickLinks", clear_unfetchable(s.quick_links.source));
  if (s.update_info) warn_dropped_urls("updateInfo", clear_unfetchable(s.update_info->source));
  if (s.campus_network) {
    warn_dropped_urls("campusNetwork", clear_unfetchable(s.campus_network->source));
  }
  if (s.sspanel_metron_config) {
    warn_dropped_urls("sspanelMetronConfig", clear_unfetchable(s.sspanel_metron_config->source));
  }
  if (s.app_manage) {
    warn_dropped_urls("deviceLimit", drop_unfetchable(s.app_manage->report_urls,
                                                      [](const std::string& url) { return url; }));
  }
  auto& delay = s.delay_test;
  // An unfetchable test URL becomes empty for Ping and the default URL for any other method, and
  // counts as one drop.
  if (!delay.test_url.empty() && !is_fetchable_url(delay.test_url)) {
    delay.test_url = delay.method == DelayTestMethod::Ping ? "" : std::string(kDefaultDelayTestUrl);
    warn_dropped_urls("delayTest", 1);
  }
}

void cap_api_endpoints(ApiSettings& api) {
  // Runs after unfetchable URLs are dropped, so only usable entries count toward kMaxApiEndpoints.
  // The first ones in document order are kept.
  if (api.urls.size() <= kMaxApiEndpoints) return;
  log::warn(kTarget, fmt::format("[AppSettings] apiSettings.urls 超过上限 count={} 只取前 {} 个",
                                 api.urls.size(), kMaxApiEndpoints));
  api.urls.resize(kMaxApiEndpoints);
}

// A User-Agent the HTTP layer would refuse on every request counts as none.
std::string usable_user_agent(std::string text) {
  // An invalid header value becomes empty, which counts as no custom User-Agent.
  return http::valid_header_value(text) ? text : std::string();
}

AppSettings read_sections(const json::Value& root, const json::Value& api) {
  AppSettings s;
  s.api_settings = parse_api_settings(api);
  // panelType is "tessvar" when the document names none.
  s.panel_type = json_get_string_or(root, "panelType", "tessvar");
  // updateInfo and sspanelMetronConfig are parsed only when their keys exist. Without the key, the
  // optional stays empty.
  if (const json::Value* update = json::member(root, "updateInfo"))
    s.update_info = parse_update_info(update);
  s.delay_test = parse_delay_test_settings(json::member(root, "delayTest"));
  s.customer_service = parse_customer_service(json::member(root, "customerService"));
  if (const json::Value* sspanel = json::member(root, "sspanelMetronConfig")) {
    s.sspanel_metron_config = parse_sspanel_metron_section(sspanel);
  }
  s.subscription_params = parse_subscription_params(json::member(root, "subscriptionParams"));
  s.app_name = json_get_string(root, "appName");
  s.custom_user_agent = usable_user_agent(json_get_string(root, "customUserAgent"));
  // The feature flags read both the features object and the telegram object.
  s.features = parse_feature_flags(json::member(root, "features"), json::member(root, "telegram"));
  s.telegram = parse_telegram_config(json::member(root, "telegram"));
  s.social_media = social_media_of(json::member(root, "socialMedia"), s.telegram);
  s.official_websites = parse_official_websites(json::member(root, "officialWebsites"));
  s.invite_urls = parse_invite_urls(json::member(root, "inviteUrls"));
  s.dns = parse_oss_dns_settings(json::member(root, "dns"));
  s.custom_headers = read_settings_items(json::member(root, "customHeaders"), parse_custom_header);
  s.extra_subscriptions = parse_extra_subscriptions(json::member(root, "extraSubscriptions"));
  s.user_subscription = parse_user_subscription_policy(json::member(root, "userSubscription"));
  s.quick_links = parse_quick_links_section(json::member(root, "quickLinks"));
  s.notices = parse_notices_config(json::member(root, "notices"));
  s.pre_proxy = parse_pre_proxy_section(json::member(root, "preProxy"));
  s.clash_rules_urls = clash_rules_of(root);
  s.app_manage = parse_app_manage_config(json::member(root, "deviceLimit"));
  s.i18n = parse_i18n_settings(json::member(root, "i18n"));
  s.campus_network = parse_campus_network_section(json::member(root, "campusNetwork"));
  // The engine name is trimmed and lower-cased. siteIdentifier is kept only when it is not blank
  // after trimming.
  s.engine = ascii::lower(unicode::trim(json_get_string(root, "engine")));
  std::string site(unicode::trim(json_get_string(root, "siteIdentifier")));
  if (!site.empty()) s.site_identifier = std::move(site);
  // The raw SSPanel object is kept as compact JSON only when it is an object.
  if (const json::Value* raw = json::member(root, "sspanelMetronConfig"); raw && raw->is_object()) {
    s.sspanel_metron_raw = json::dump(*raw);
  }
  // Order matters here: the cap counts only fetchable entries, and derive_api_urls sees the final
  // list.
  drop_unfetchable_urls(s);
  cap_api_endpoints(s.api_settings);
  derive_api_urls(s);
  return s;
}

}  // namespace

std::optional<AppSettings> parse_app_settings(std::string_view text) {
  // The size limit applies to the whole text, leading and trailing blanks included.
  if (text.size() > kMaxAppSettingsDocumentBytes) {
    log::warn(kTarget, fmt::format("[AppSettings] parse_app_settings: 文档超过 1 MiB 上限 len={}b",
                                   text.size()));
    return std::nullopt;
  }
  const std::string_view trimmed = unicode::trim(text);
  if (trimmed.empty()) {
    log::info(kTarget, "[AppSettings] parse_app_settings: 空字符串 seed,返回 default");
    return std::nullopt;
  }
  auto root = json::parse(trimmed);
  if (!root) {
    log::warn(kTarget,
              fmt::format("[AppSettings] parse_app_settings: 顶层 JSON 解析失败 err={} head={}",
                          root.error().text(), head_for_log(text, kParseErrorHeadBytes)));
    return std::nullopt;
  }
  // null and {} count as no document; they are logged at info level, not as warnings.
  if (root->is_null() || (root->is_object() && root->empty())) {
    log::info(kTarget, "[AppSettings] parse_app_settings: 空对象 seed,返回 default");
    return std::nullopt;
  }
  const json::Value* api = json::member(*root, "apiSettings");
  if (api == nullptr) {
    log::warn(kTarget, fmt::format("[AppSettings] parse_app_settings: 缺 apiSettings 字段 keys={}",
                                   key_sample_text(*root)));
    return std::nullopt;
  }
  const json::Value* urls = json::member(*api, "urls");
  // apiSettings must be a non-empty object whose urls is an array. For example,
  // {"apiSettings":{"urls":{}}} is rejected, and the loader moves on to the built-in copy.
  if (!api->is_object() || api->empty() || urls == nullptr || !urls->is_array()) {
    log::warn(kTarget,
              "[AppSettings] parse_app_settings: apiSettings.urls 缺失或非数组 走 bundled 兜底");
    return std::nullopt;
  }
  return read_sections(*root, *api);
}

std::optional<std::string> extract_sspanel_metron_raw(std::string_view text) {
  // The same size cap applies. Any value other than an object under sspanelMetronConfig gives
  // nothing.
  if (text.size() > kMaxAppSettingsDocumentBytes) return std::nullopt;
  const auto root = json::parse(text);
  if (!root) {
    log::warn(kTarget, fmt::format("[AppSettings] extract_sspanel_metron_raw: JSON 解析失败 {}",
                                   root.error().text()));
    return std::nullopt;
  }
  const json::Value* raw = json::member(*root, "sspanelMetronConfig");
  if (raw == nullptr || !raw->is_object()) return std::nullopt;
  return json::dump(*raw);
}

}  // namespace quelt
