#pragma once
// The operator's SSPanel (Metron theme) settings, published inside the remote
// application settings: payment methods, shop classes with their periods,
// prices and descriptions, registration rules. Read strictly: a wrong type,
// a missing required member, a repeated member or trailing text fails the
// whole document. Each record also reads from a JSON array of its field
// values in declaration order (trailing values may be left off where the
// field has a default).

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core_error.h"
#include "foundation/named_lock.h"
#include "platform/json.h"

namespace quelt::panel {

struct SSPanelRegisterConfig {
  bool emailVerify = false;
  bool inviteForce = false;
  std::optional<std::vector<std::string>> emailSuffix{};

  bool operator==(const SSPanelRegisterConfig&) const = default;
};

struct SSPanelPaymentMethod {
  std::string type;
  std::string name;

  bool operator==(const SSPanelPaymentMethod&) const = default;
};

struct SSPanelShopDescription {
  std::string format;
  std::map<std::string, std::string> i18n{};  // locale key -> text

  bool operator==(const SSPanelShopDescription&) const = default;
};

struct SSPanelShopPeriod {
  std::string cycle;
  double price = 0;
  std::int64_t shopId = 0;
  std::int64_t bandwidth = 0;
  bool trafficPackageEnabled = false;
  std::optional<double> trafficPackagePrice{};

  bool operator==(const SSPanelShopPeriod&) const = default;
};

struct SSPanelShopConfig {
  std::int64_t classId = 0;
  std::string name;
  std::optional<SSPanelShopDescription> description{};
  std::vector<SSPanelShopPeriod> periods{};

  bool operator==(const SSPanelShopConfig&) const = default;
};

struct SSPanelMetronConfig {
  // The member "register" (a C++ keyword, hence the trailing underscore).
  std::optional<SSPanelRegisterConfig> register_{};
  std::optional<std::vector<SSPanelPaymentMethod>> paymentMethods{};
  std::optional<std::vector<SSPanelShopConfig>> shop{};

  bool operator==(const SSPanelMetronConfig&) const = default;
};

// The core's cell "sspanel_config": none until the first successful store.
using SSPanelConfigCell = Cell<std::optional<SSPanelMetronConfig>>;

// Reads the whole text as one configuration (an object or an array).
[[nodiscard]] std::expected<SSPanelMetronConfig, json::JsonError> parse_sspanel_metron_config(
    std::string_view text);

// Reads the text and, on success, replaces the cell's content (taken through
// lock_recover as "sspanel_config"). On failure logs the fault and returns
// CoreError "config_parse_failed"; the cell keeps its previous value.
[[nodiscard]] std::expected<void, CoreError> set_sspanel_metron_config(SSPanelConfigCell& cell,
                                                                       std::string json_text);

}  // namespace quelt::panel
