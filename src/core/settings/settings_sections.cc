/*
 * Reads the feature sections of the app settings document into their typed structs. Each reader
 * takes a possibly null JSON pointer and falls back to the struct's defaults, or to nothing, for a
 * missing or mistyped value. It does this through the key readers of settings_readers and the
 * array walk of settings_items. Integer fields go through clamped_integer, so out-of-range values
 * are pinned to their bounds rather than rejected. Logging happens in two places only: the
 * delay-test scheme check warns, and the app-manage reader writes warnings plus redacted debug
 * diagnostics.
 */
#include "core/settings/settings_sections.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <limits>

#include "core/settings/settings_items.h"
#include "core/settings/settings_readers.h"
#include "foundation/redact.h"
#include "panel/reply_fields.h"
#include "platform/ascii_text.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/unicode.h"

namespace quelt {
namespace {

// Log target for the delay-test warning.
constexpr std::string_view kTarget = "proxy_ffi::quelt_core::app_settings";
// Separate target for the app-manage reader, so log::enabled can gate its debug line on its own.
constexpr std::string_view kAppManageTarget = "proxy_ffi::quelt_core::app_manage";
// The locales the app accepts. parse_i18n_settings filters against this list and uses it whole as
// the default. The 9 in the array type must be kept in step with the entries.
constexpr std::array<std::string_view, 9> kSupportedLocales = {"en", "zh_CN", "zh_TW", "ja", "ko",
                                                               "vi", "ru",    "fa",    "ar"};
// How many keys the app-manage debug line quotes.
constexpr std::size_t kAppManageKeySample = 10;

// Sections read through this treat {} like a missing value and return all defaults; other readers
// only require an object.
bool is_non_empty_object(const json::Value* value) {
  return value != nullptr && value->is_object() && !value->empty();
}

// An integer clamped to [low, high]; none for floats, integers at or above
// 2^63 and other types.
std::optional<std::int64_t> clamped_integer(const json::Value* value, std::int64_t low,
                                            std::int64_t high) {
  if (value == nullptr) return std::nullopt;
  std::int64_t n = 0;
  if (value->is_number_unsigned()) {
    const auto u = value->get<std::uint64_t>();
    // Unsigned values above INT64_MAX give none rather than being clamped. So 2^63 for a field
    // bounded at 100 falls back to the caller's default, not to 100.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    n = static_cast<std::int64_t>(u);
  } else if (value->is_number_integer()) {
    n = value->get<std::int64_t>();
  } else {
    return std::nullopt;
  }
  // For example, 150 with range [1,100] gives 100, and -5 gives 1.
  return std::clamp(n, low, high);
}

DelayTestMethod delay_method_of(const json::Value& method) {
  const json::Value* type = json::member(method, "type");
  // A missing or non-text type, and any word not recognized below, reads as Http. Matching is
  // ASCII case-insensitive, so "PING" selects Ping.
  if (type == nullptr || !type->is_string()) return DelayTestMethod::Http;
  const std::string word = ascii::lower(type->get_ref<const std::string&>());
  if (word == "https") return DelayTestMethod::Https;
  if (word == "ping") return DelayTestMethod::Ping;
  return DelayTestMethod::Http;
}

void warn_scheme_mismatch(const DelayTestSettings& settings) {
  // Only warns, and the URL is used as given. Ping and an empty URL are never flagged.
  if (settings.test_url.empty()) return;
  const std::string lower = ascii::lower(settings.test_url);
  if (settings.method == DelayTestMethod::Http && lower.starts_with("https://")) {
    log::warn(kTarget, fmt::format("[DelayTest] ⚠ type=http 但 testUrl 是 https URL: {} (原样使用)",
                                   settings.test_url));
  } else if (settings.method == DelayTestMethod::Https && lower.starts_with("http://")) {
    log::warn(kTarget, fmt::format("[DelayTest] ⚠ type=https 但 testUrl 是 http URL: {} (原样使用)",
                                   settings.test_url));
  }
}

ShopFeatures parse_shop_features(const json::Value* value) {
  ShopFeatures shop;
  if (value == nullptr) return shop;
  // A bare boolean toggles the shop alone; every other field keeps its default.
  if (value->is_boolean()) {
    shop.enable = value->get<bool>();
    return shop;
  }
  if (!value->is_object()) return shop;
  if (const json::Value* reset = json::member(*value, "resetTraffic");
      reset && reset->is_object()) {
    const std::string mode = json_get_string(*reset, "mode");
    // An unknown mode leaves the default in place; the comparison is case-sensitive.
    if (mode == "hidden" || mode == "always" || mode == "threshold") shop.reset_traffic.mode = mode;
    // Only set when resetTraffic is an object. Integers are clamped to 1..100. The threshold is 80
    // when missing, a float, at or above 2^63, or not a number.
    shop.reset_traffic.threshold = static_cast<std::uint32_t>(
        clamped_integer(json::member(*reset, "threshold"), 1, 100).value_or(80));
  }
  // Unlike the boolean form, an object section defaults enable to true.
  shop.enable = json_get_bool(*value, "enable", true);
  shop.surplus_enable = json_get_bool(*value, "surplusEnable", false);
  shop.show_period_category = json_get_bool(*value, "showPeriodCategory", true);
  shop.priority_keywords = json_get_string_array(*value, "priorityKeywords");
  // Keywords made only of blanks are dropped; the kept ones stay untrimmed.
  std::erase_if(shop.priority_keywords,
                [](const std::string& word) { return unicode::trim(word).empty(); });
  // A missing tip, or a locale object without usable text, becomes "".
  shop.periodic_tip = read_localized_text(json::member(*value, "periodicTip")).value_or("");
  shop.onetime_tip = read_localized_text(json::member(*value, "onetimeTip")).value_or("");
  return shop;
}

std::vector<std::uint32_t> deposit_amounts_of(const json::Value* value) {
  std::vector<std::uint32_t> out;
  if (value == nullptr || !value->is_array()) return out;
  for (const auto& item : *value) {
    // With the full int64 range the clamp changes nothing. clamped_integer only filters out
    // floats, texts and values at or above 2^63. Then only amounts of at least 1 are kept, in
    // array order.
    if (const auto n = clamped_integer(&item, std::numeric_limits<std::int64_t>::min(),
                                       std::numeric_limits<std::int64_t>::max());
        n && *n >= 1) {
      out.push_back(static_cast<std::uint32_t>(*n));
    }
  }
  return out;
}

// A JSON value as the DEBUG line shows it: its compact text, or None.
std::string shown_value(const json::Value* value) {
  // Only for the debug line: true shows as Some(true), a missing key as None.
  return value == nullptr ? std::string("None") : fmt::format("Some({})", json::dump(*value));
}

std::string redacted_report_urls(const json::Value* value) {
  if (value == nullptr) return {};
  // A single text is redacted whole. An array contributes its redacted text elements joined by
  // commas. Any other type gives "".
  if (value->is_string()) return redact_sensitive(value->get_ref<const std::string&>()).str();
  return fmt::format("{}", fmt::join(redacted_text_items(*value), ","));
}

}  // namespace

I18nSettings default_supported_locales() {
  I18nSettings settings;
  settings.supported_locales.assign(kSupportedLocales.begin(), kSupportedLocales.end());
  return settings;
}

DelayTestSettings parse_delay_test_settings(const json::Value* value) {
  DelayTestSettings settings;
  // An empty object returns the defaults untouched, like a missing section.
  if (!is_non_empty_object(value)) return settings;
  settings.enabled = json_get_bool(*value, "enabled", true);
  settings.auto_test = json_get_bool(*value, "autoTest", true);
  settings.single_node_enabled = json_get_bool(*value, "singleNodeEnabled", true);
  settings.auto_switch = json_get_bool(*value, "autoSwitch", false);
  // The method object sets the type and the URL together; without it, the defaults for both stay.
  if (const json::Value* method = json::member(*value, "method"); method && method->is_object()) {
    settings.method = delay_method_of(*method);
    const std::string raw_url = json_get_string(*method, "testUrl");
    const std::string_view url = unicode::trim(raw_url);
    // A blank URL keeps the default test URL for http and https, but clears it for ping.
    if (!url.empty()) {
      settings.test_url = std::string(url);
    } else if (settings.method == DelayTestMethod::Ping) {
      settings.test_url.clear();
    }
  }
  // Out-of-range percentages clamp to 0..100; a float or a non-number leaves the default.
  if (const auto percent = clamped_integer(json::member(*value, "delayReductionPercent"), 0, 100)) {
    settings.delay_reduction_percent = static_cast<std::uint32_t>(*percent);
  }
  // Runs after the URL is settled, so a default URL is also checked against the chosen method.
  warn_scheme_mismatch(settings);
  return settings;
}

std::optional<CustomerServiceConfig> parse_customer_service(const json::Value* value) {
  if (value == nullptr || !value->is_object()) return std::nullopt;
  // provider and displayMode are taken verbatim, "" when absent; any object yields a config.
  CustomerServiceConfig config{.provider = json_get_string(*value, "provider"),
                               .display_mode = json_get_string(*value, "displayMode")};
  config.show_login_entry = json_get_bool(*value, "showLoginEntry", false);
  // A chatwoot object always yields a ChatwootConfig, even with every member missing. The nested
  // native and webview objects fill one field each.
  if (const json::Value* chat = json::member(*value, "chatwoot"); chat && chat->is_object()) {
    ChatwootConfig chatwoot{.base_url = json_get_string(*chat, "baseUrl"),
                            .mode = json_get_string(*chat, "mode")};
    if (const json::Value* native = json::member(*chat, "native"); native && native->is_object()) {
      chatwoot.native_inbox_identifier = json_get_string(*native, "inboxIdentifier");
    }
    if (const json::Value* web = json::member(*chat, "webview"); web && web->is_object()) {
      chatwoot.webview_website_token = json_get_string(*web, "websiteToken");
    }
    chatwoot.custom_attributes = json_get_string_array(*chat, "customAttributes");
    config.chatwoot = std::move(chatwoot);
  }
  if (const json::Value* crisp = json::member(*value, "crisp"); crisp && crisp->is_object()) {
    config.crisp_website_id = json_get_string(*crisp, "websiteId");
  }
  if (const json::Value* custom = json::member(*value, "custom"); custom && custom->is_object()) {
    std::string text = json_get_string(*custom, "value");
    // The custom entry is set only for a non-empty value. kind is "html" only on an exact match
    // and "url" for anything else.
    if (!text.empty()) {
      config.custom = CustomerServiceConfig::Custom{
          .value = std::move(text),
          .kind = json_get_string(*custom, "kind") == "html" ? "html" : "url"};
    }
  }
  return config;
}

FeatureFlags parse_feature_flags(const json::Value* value, const json::Value* telegram) {
  FeatureFlags flags;
  // telegram.binding is read before the empty-section check, so it applies even when the features
  // section is missing or {}. A boolean telegramBinding inside a non-empty section overrides it in
  // the loop below.
  const json::Value* binding = telegram != nullptr ? json::member(*telegram, "binding") : nullptr;
  if (binding != nullptr && binding->is_boolean()) flags.telegram_binding = binding->get<bool>();
  if (!is_non_empty_object(value)) return flags;
  const json::Value& v = *value;
  flags.deposit_amounts = deposit_amounts_of(json::member(v, "depositAmounts"));
  flags.shop = parse_shop_features(json::member(v, "shop"));
  // Each entry pairs a JSON key with the flag it sets. A flag keeps its current value unless its
  // key holds a boolean. Adding an entry means raising the 19.
  const std::array<std::pair<std::string_view, bool*>, 19> kFlags = {{
      {"coupon", &flags.coupon},
      {"giftcard", &flags.giftcard},
      {"commissionTransfer", &flags.commission_transfer},
      {"couponFetch", &flags.coupon_fetch},
      {"checkin", &flags.checkin},
      {"luckyCheckin", &flags.lucky_checkin},
      {"newPeriod", &flags.new_period},
      {"autoRenewal", &flags.auto_renewal},
      {"deleteAccount", &flags.delete_account},
      {"ticket", &flags.ticket},
      {"invite", &flags.invite},
      {"trafficDetail", &flags.traffic_detail},
      {"changePassword", &flags.change_password},
      {"perAppProxy", &flags.per_app_proxy},
      {"telegramBinding", &flags.telegram_binding},
      {"defaultIpv6Enabled", &flags.default_ipv6_enabled},
      {"showNodeRate", &flags.show_node_rate},
      {"showNodeType", &flags.show_node_type},
      {"expandPackageInfo", &flags.expand_package_info},
  }};
  for (const auto& [key, flag] : kFlags) {
    *flag = json_get_bool(v, key, *flag);
  }
  // Hours are capped at the 32-bit maximum before narrowing. Whatever non_negative_integer does
  // not accept leaves the default.
  if (const auto hours =
          json::non_negative_integer(json::member(v, "subscriptionAutoRefreshHours"))) {
    flags.subscription_auto_refresh_hours =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(*hours, 4294967295U));
  }
  return flags;
}

std::optional<OssDnsSettings> parse_oss_dns_settings(const json::Value* value) {
  if (value == nullptr || !value->is_object()) return std::nullopt;
  // The three server lists drop only exactly-empty texts; blanks inside texts are kept.
  OssDnsSettings dns{
      .enabled = json_get_bool(*value, "enabled", false),
      .allow_user_custom_dns = json_get_bool(*value, "allowUserCustomDns", false),
      .proxy_dns_domestic_first = json_get_bool(*value, "proxyDnsDomesticFirst", true),
      .nameservers = json_get_text_list(*value, "nameservers"),
      .proxy_server_nameservers = json_get_text_list(*value, "proxyServerNameservers"),
      .app_bootstrap_dns = json_get_text_list(*value, "appBootstrapDns")};
  // A section that turns nothing on and names no servers counts as absent. So {} or
  // {"enabled":false} yields none, whatever proxyDnsDomesticFirst says.
  if (!dns.enabled && !dns.allow_user_custom_dns && dns.nameservers.empty() &&
      dns.proxy_server_nameservers.empty() && dns.app_bootstrap_dns.empty()) {
    return std::nullopt;
  }
  return dns;
}

ExtraSubscriptionsConfig parse_extra_subscriptions(const json::Value* value) {
  ExtraSubscriptionsConfig config;
  if (value == nullptr || !value->is_object()) return config;
  const json::Value& v = *value;
  // Only "keepExtra" in any ASCII case is recognized, and it is stored in that spelling; other
  // values keep the default.
  if (ascii::iequals(json_get_string(v, "conflictStrategy"), "keepExtra")) {
    config.conflict_strategy = "keepExtra";
  }
  std::string scope = json_get_string(v, "userScope");
  // A blank user scope keeps the default; a non-blank one is stored untrimmed.
  if (!unicode::trim(scope).empty()) config.user_scope = std::move(scope);
  config.enabled = json_get_bool(v, "enabled", false);
  config.dedupe = json_get_bool(v, "dedupe", true);
  config.use_proxy_on_fetch = json_get_bool(v, "useProxyOnFetch", false);
  config.name_prefix = json_get_string(v, "namePrefix");
  // Read through json_get_u64, so a text such as "50" works, and large values are narrowed to
  // their low 32 bits.
  config.max_nodes_per_source = json_get_u64(v, "maxNodesPerSource");
  // Kept verbatim, empty texts included; they do not pass through normalize_email_suffixes.
  config.emails = json_get_string_array(v, "emails");
  // Plan ids come from the planIds member of this same object.
  config.plan_ids = parse_user_scope(v);
  // Block-list words are lower-cased but not trimmed, and empty texts are kept.
  for (const std::string& word : json_get_string_array(v, "nameBlocklist")) {
    config.name_blocklist.push_back(unicode::to_lowercase(word));
  }
  // Sources rejected by parse_extra_subscription_source are dropped; the rest keep array order.
  config.sources = read_settings_items(json::member(v, "sources"), parse_extra_subscription_source);
  return config;
}

UserSubscriptionPolicy parse_user_subscription_policy(const json::Value* value) {
  UserSubscriptionPolicy policy;
  if (!is_non_empty_object(value)) return policy;
  // Only "replaceAll" in any ASCII case changes the default strategy.
  if (ascii::iequals(json_get_string(*value, "defaultStrategy"), "replaceAll")) {
    policy.default_strategy = "replaceAll";
  }
  policy.enabled = json_get_bool(*value, "enabled", false);
  if (const auto count = json::non_negative_integer(json::member(*value, "maxCount"))) {
    policy.max_count = static_cast<std::uint32_t>(*count);
  }
  return policy;
}

NoticesConfig parse_notices_config(const json::Value* value) {
  NoticesConfig notices;
  if (value == nullptr || !value->is_object()) return notices;
  // Notices rejected by parse_notice are skipped; fetchFromPanel and popupOnce default to true.
  notices.items = read_settings_items(json::member(*value, "items"), parse_notice);
  notices.fetch_from_panel = json_get_bool(*value, "fetchFromPanel", true);
  notices.popup_once = json_get_bool(*value, "popupOnce", true);
  return notices;
}

I18nSettings parse_i18n_settings(const json::Value* value) {
  // Without an object, the result holds all built-in locales and every other field at its default.
  if (value == nullptr || !value->is_object()) return default_supported_locales();
  I18nSettings settings;
  // Locales outside the built-in list are dropped. The match is exact and case-sensitive, and
  // duplicates are kept.
  for (std::string& locale : json_get_string_array(*value, "supportedLocales")) {
    if (std::find(kSupportedLocales.begin(), kSupportedLocales.end(), locale) !=
        kSupportedLocales.end()) {
      settings.supported_locales.push_back(std::move(locale));
    }
  }
  // If no locale survives, the full list is used, so supported_locales is never empty.
  if (settings.supported_locales.empty()) {
    settings.supported_locales = default_supported_locales().supported_locales;
  }
  settings.enabled = json_get_bool(*value, "enabled", true);
  return settings;
}

std::optional<AppManageSettings> parse_app_manage_config(const json::Value* value) {
  // Unlike the other readers, this one logs. A missing value and a non-object both warn and give
  // none.
  if (value == nullptr) {
    log::warn(
        kAppManageTarget,
        "[AppManage] parse_app_manage_config: 输入值为 None(顶层 deviceLimit 缺失) → 返回 None");
    return std::nullopt;
  }
  if (!value->is_object()) {
    log::warn(kAppManageTarget,
              fmt::format("[AppManage] parse_app_manage_config: 值不是 JSON object,实际 type={} → "
                          "返回 None",
                          panel::json_type_name(*value)));
    return std::nullopt;
  }
  const json::Value& v = *value;
  // The key sample and the dumps are built only when debug is enabled for this target. Report URLs
  // go through redaction, while enabled and reportPrefix are dumped as they are.
  if (log::enabled(log::Level::Debug, kAppManageTarget)) {
    std::vector<std::string> keys;
    for (const auto& [key, item] : v.items()) {
      if (keys.size() == kAppManageKeySample) break;
      keys.push_back(json::debug_quote(key));
    }
    log::debug(kAppManageTarget,
               fmt::format("[AppManage] parse_app_manage_config 入口 keys=[{}] enabled={} "
                           "reportUrl_host={} prefix={}",
                           fmt::join(keys, ", "), shown_value(json::member(v, "enabled")),
                           redacted_report_urls(json::member(v, "reportUrl")),
                           shown_value(json::member(v, "reportPrefix"))));
  }
  AppManageSettings settings;
  // A non-empty text gives one URL, and an array gives its non-empty text elements. An empty text
  // or any other type leaves the list empty.
  if (const json::Value* report = json::member(v, "reportUrl")) {
    if (report->is_string() && !report->get_ref<const std::string&>().empty()) {
      settings.report_urls.push_back(report->get<std::string>());
    } else if (report->is_array()) {
      settings.report_urls = json_get_text_list(v, "reportUrl");
    }
  }
  // Encryption enabled, path and param default to true only when the encryption object exists;
  // without it, the struct's own defaults apply.
  if (const json::Value* encryption = json::member(v, "encryption");
      encryption && encryption->is_object()) {
    settings.encryption_enabled = json_get_bool(*encryption, "enabled", true);
    settings.encryption_key = json_get_string(*encryption, "key");
    settings.encryption_path = json_get_bool(*encryption, "path", true);
    settings.encryption_param = json_get_bool(*encryption, "param", true);
  }
  // Accepts true, "1", "true" in any case, or a positive integer; anything else is false.
  settings.enabled = json_get_lenient_bool(v, "enabled");
  std::string prefix = json_get_string(v, "reportPrefix");
  // An empty or missing prefix keeps the default.
  if (!prefix.empty()) settings.report_prefix = std::move(prefix);
  // Clamped to 1..2147483647 seconds, so 0 becomes 1. The interval is 60 when missing, a float, at
  // or above 2^63, or not a number.
  settings.interval_seconds = static_cast<std::uint32_t>(
      clamped_integer(json::member(v, "intervalSeconds"), 1, 2147483647).value_or(60));
  settings.report_ip = json_get_bool(v, "reportIp", false);
  settings.show_customer_service = json_get_bool(v, "showCustomerService", true);
  settings.show_website = json_get_bool(v, "showWebsite", true);
  return settings;
}

}  // namespace quelt
