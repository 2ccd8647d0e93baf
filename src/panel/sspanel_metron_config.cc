/*
 * Builds, once per process, the field tables that read the operator's Metron settings, and stores
 * a parsed result in the shared cell. Each function-local static Record pairs a JSON member name
 * with the struct member it fills and says whether the member may be absent. Nested values go
 * through custom readers built from read_seq and read_optional. parse_sspanel_metron_config reads
 * the whole text with the top record. set_sspanel_metron_config parses first and takes the cell's
 * lock only after success.
 */
#include "panel/sspanel_metron_config.h"

#include <fmt/format.h>

#include "platform/json_reader.h"
#include "platform/log.h"

namespace quelt::panel {
namespace {

constexpr std::string_view kTarget = "proxy_ffi::quelt_core::panel";

using json::JsonError;
using json::Presence;
using json::Source;

template <class T>
using ReadResult = std::expected<T, JsonError>;

// All three members are defaulted: an empty object gives both flags false and no suffix list.
const json::Record<SSPanelRegisterConfig>& register_record() {
  static const auto record = [] {
    json::Record<SSPanelRegisterConfig> r("struct SSPanelRegisterConfig");
    r.field("emailVerify", &SSPanelRegisterConfig::emailVerify, Presence::Defaulted)
        .field("inviteForce", &SSPanelRegisterConfig::inviteForce, Presence::Defaulted)
        .field("emailSuffix", &SSPanelRegisterConfig::emailSuffix, Presence::Defaulted);
    return r;
  }();
  return record;
}

// Both "type" and "name" are required; a payment entry lacking either fails the whole document.
const json::Record<SSPanelPaymentMethod>& payment_record() {
  static const auto record = [] {
    json::Record<SSPanelPaymentMethod> r("struct SSPanelPaymentMethod");
    r.field("type", &SSPanelPaymentMethod::type).field("name", &SSPanelPaymentMethod::name);
    return r;
  }();
  return record;
}

// "format" is required; "i18n" defaults to an empty map.
const json::Record<SSPanelShopDescription>& description_record() {
  static const auto record = [] {
    json::Record<SSPanelShopDescription> r("struct SSPanelShopDescription");
    r.field("format", &SSPanelShopDescription::format)
        .field("i18n", &SSPanelShopDescription::i18n, Presence::Defaulted);
    return r;
  }();
  return record;
}

// "cycle", "price" and "shopId" are required; the bandwidth and traffic-package members take their
// struct defaults when absent.
const json::Record<SSPanelShopPeriod>& period_record() {
  static const auto record = [] {
    json::Record<SSPanelShopPeriod> r("struct SSPanelShopPeriod");
    r.field("cycle", &SSPanelShopPeriod::cycle)
        .field("price", &SSPanelShopPeriod::price)
        .field("shopId", &SSPanelShopPeriod::shopId)
        .field("bandwidth", &SSPanelShopPeriod::bandwidth, Presence::Defaulted)
        .field("trafficPackageEnabled", &SSPanelShopPeriod::trafficPackageEnabled,
               Presence::Defaulted)
        .field("trafficPackagePrice", &SSPanelShopPeriod::trafficPackagePrice, Presence::Defaulted);
    return r;
  }();
  return record;
}

const json::Record<SSPanelShopConfig>& shop_record() {
  static const auto record = [] {
    json::Record<SSPanelShopConfig> r("struct SSPanelShopConfig");
    // "classId" and "name" are required. "description" is read as an optional description record
    // and "periods" as a sequence of period records, and both may be absent.
    r.field("classId", &SSPanelShopConfig::classId)
        .field("name", &SSPanelShopConfig::name)
        .field(
            "description", &SSPanelShopConfig::description,
            [](Source& s) {
              return json::read_optional(s, [](Source& d) { return description_record().read(d); });
            },
            Presence::Defaulted)
        .field(
            "periods", &SSPanelShopConfig::periods,
            [](Source& s) {
              return json::read_seq(s, [](Source& p) { return period_record().read(p); });
            },
            Presence::Defaulted);
    return r;
  }();
  return record;
}

const json::Record<SSPanelMetronConfig>& config_record() {
  static const auto record = [] {
    json::Record<SSPanelMetronConfig> r("struct SSPanelMetronConfig");
    // "register" has no default in the array form: it must be given there.
    r.field(
         "register", &SSPanelMetronConfig::register_,
         [](Source& s) {
           return json::read_optional(s, [](Source& d) { return register_record().read(d); });
         },
         Presence::Optional)
        .field(
            "paymentMethods", &SSPanelMetronConfig::paymentMethods,
            [](Source& s) {
              // An optional wrapped around a sequence, so the member can be absent and still be
              // distinguished from a list.
              return json::read_optional(s, [](Source& d) {
                return json::read_seq(d, [](Source& p) { return payment_record().read(p); });
              });
            },
            Presence::Defaulted)
        .field(
            "shop", &SSPanelMetronConfig::shop,
            [](Source& s) {
              return json::read_optional(s, [](Source& d) {
                return json::read_seq(d, [](Source& p) { return shop_record().read(p); });
              });
            },
            Presence::Defaulted);
    return r;
  }();
  return record;
}

}  // namespace

std::expected<SSPanelMetronConfig, JsonError> parse_sspanel_metron_config(std::string_view text) {
  // read_text consumes the whole text with the top-level record, so anything after the
  // configuration fails the parse.
  return json::read_text(text, [](Source& s) { return config_record().read(s); });
}

std::expected<void, CoreError> set_sspanel_metron_config(SSPanelConfigCell& cell,
                                                         std::string json_text) {
  log::info(kTarget,
            fmt::format("[Panel] set_sspanel_metron_config 入口 json_len={}b", json_text.size()));
  auto config = parse_sspanel_metron_config(json_text);
  if (!config) {
    // The error text is taken once and used both in the log and in the returned error.
    const std::string fault = config.error().text();
    log::error(kTarget, fmt::format("[Panel] SSPanel config 解析失败 json_len={}b err={}",
                                    json_text.size(), fault));
    return std::unexpected(CoreError::internal("config_parse_failed", fault));
  }
  // The lock is taken only after a successful parse, so a failed parse never holds it or touches
  // the stored value. The new configuration replaces the old one whole, with no merge.
  auto guard = lock_recover(cell, "sspanel_config");
  *guard = std::move(*config);
  return {};
}

}  // namespace quelt::panel
