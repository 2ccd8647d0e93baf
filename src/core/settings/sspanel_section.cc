/*
 * Reads the SSPanel Metron section of the app settings into an SspanelMetronSection.
 * parse_sspanel_metron_section first decides the value's form: a non-empty text becomes only a
 * remote source reference, an object naming a document by url or dns with no inline key becomes a
 * reference read from the object itself, and any other object is read inline. The inline read
 * hands each member to a helper in the anonymous namespace. Each helper answers a value of the
 * wrong JSON type with an absent result rather than an error, and list members go through
 * read_settings_items with a per-item parser.
 */
#include "core/settings/sspanel_section.h"

#include "core/settings/settings_items.h"
#include "core/settings/settings_readers.h"
#include "platform/json.h"
#include "platform/unicode.h"

namespace quelt {
namespace {

std::optional<panel::SSPanelPaymentMethod> parse_payment_method(const json::Value& item) {
  if (!item.is_object()) return std::nullopt;
  panel::SSPanelPaymentMethod method{.type = json_get_string(item, "type"),
                                     .name = json_get_string(item, "name")};
  // A name that is blank after trimming takes the type instead, so {"type":"card","name":"  "}
  // reads as a method named "card".
  if (unicode::trim(method.name).empty()) method.name = method.type;
  return method;
}

// Only objects give a period. Missing fields take whatever the json_get_* readers give, except
// trafficPackageEnabled, which falls back to false.
std::optional<panel::SSPanelShopPeriod> parse_shop_period(const json::Value& item) {
  if (!item.is_object()) return std::nullopt;
  return panel::SSPanelShopPeriod{
      .cycle = json_get_string(item, "cycle"),
      .price = json_get_f64(item, "price"),
      .shopId = json_get_i64(item, "shopId"),
      .bandwidth = json_get_i64(item, "bandwidth"),
      .trafficPackageEnabled = json_get_bool(item, "trafficPackageEnabled", false),
      .trafficPackagePrice = json_get_f64(item, "trafficPackagePrice")};
}

// A description is kept only when its i18n member is an object holding at least one string value.
// Entries that are not strings are skipped one by one.
std::optional<panel::SSPanelShopDescription> parse_shop_description(const json::Value* value) {
  if (value == nullptr || !value->is_object()) return std::nullopt;
  const json::Value* i18n = json::member(*value, "i18n");
  if (i18n == nullptr || !i18n->is_object()) return std::nullopt;
  panel::SSPanelShopDescription description;
  for (const auto& [key, text] : i18n->items()) {
    if (text.is_string()) description.i18n.emplace(key, text.get<std::string>());
  }
  // An i18n object with no string entry, such as {"en": 1}, gives no description rather than an
  // empty one, and format is then never read.
  if (description.i18n.empty()) return std::nullopt;
  description.format = json_get_string(*value, "format");
  return description;
}

// Nests the description and the periods list, so one shop class carries all its purchasable
// periods.
std::optional<panel::SSPanelShopConfig> parse_shop_class(const json::Value& item) {
  if (!item.is_object()) return std::nullopt;
  return panel::SSPanelShopConfig{
      .classId = json_get_i64(item, "classId"),
      .name = json_get_string(item, "name"),
      .description = parse_shop_description(json::member(item, "description")),
      .periods = read_settings_items(json::member(item, "periods"), parse_shop_period)};
}

std::optional<SspanelSubscriptionSource> parse_sspanel_subscription_source(
    const json::Value& item) {
  if (!item.is_object()) return std::nullopt;
  return SspanelSubscriptionSource{.domain = json_get_string(item, "domain"),
                                   .path = json_get_string(item, "path"),
                                   .params = json_get_string(item, "params")};
}

std::optional<SspanelSubscriptionConfig> parse_sspanel_subscription(const json::Value* value) {
  if (value == nullptr || !value->is_object()) return std::nullopt;
  SspanelSubscriptionConfig config;
  // A sources array wins: the object's own domain, path and params are then ignored, even when the
  // array yields no source.
  if (const json::Value* sources = json::member(*value, "sources");
      sources && sources->is_array()) {
    config.sources = read_settings_items(sources, parse_sspanel_subscription_source);
  } else if (auto own = parse_sspanel_subscription_source(*value);
             own && !unicode::trim(own->domain).empty()) {
    config.sources.push_back(std::move(*own));
  }
  // Read whichever source form was used. An object with no enabled key stays disabled.
  config.enabled = json_get_bool(*value, "enabled", false);
  return config;
}

std::optional<panel::SSPanelRegisterConfig> parse_register(const json::Value* value) {
  if (value == nullptr || !value->is_object()) return std::nullopt;
  return panel::SSPanelRegisterConfig{
      .emailVerify = json_get_bool(*value, "emailVerify", false),
      .inviteForce = json_get_bool(*value, "inviteForce", false),
      .emailSuffix = normalize_email_suffixes(json_get_string_array(*value, "emailSuffix"))};
}

}  // namespace

std::optional<SspanelMetronSection> parse_sspanel_metron_section(const json::Value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_string()) {
    const auto& text = value->get_ref<const std::string&>();
    // The empty text gives no section. Any other text is taken whole, untrimmed, as the document's
    // URL.
    if (text.empty()) return std::nullopt;
    return SspanelMetronSection{.source = RemoteSourceRef{.url = text}};
  }
  if (!value->is_object()) return std::nullopt;
  // Either url or dns marks a reference, but any of the three inline keys overrides it. So {"url":
  // ..., "shop": []} is read inline, and its reference then comes only from a source member, not
  // from the top-level url.
  const bool names_document = value->contains("url") || value->contains("dns");
  const bool has_inline_keys =
      value->contains("register") || value->contains("shop") || value->contains("paymentMethods");
  if (names_document && !has_inline_keys) {
    return SspanelMetronSection{.source = parse_remote_source_ref(value)};
  }
  return SspanelMetronSection{
      .register_ = parse_register(json::member(*value, "register")),
      .payment_methods =
          read_settings_items(json::member(*value, "paymentMethods"), parse_payment_method),
      .shop = read_settings_items(json::member(*value, "shop"), parse_shop_class),
      .subscription = parse_sspanel_subscription(json::member(*value, "subscription")),
      .source = parse_remote_source_ref(json::member(*value, "source")),
      .show_traffic_details = json_get_bool(*value, "showTrafficDetails", false)};
}

}  // namespace quelt
