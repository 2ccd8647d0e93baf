#pragma once
// The SSPanel (Metron theme) section of the app settings: the panel's
// registration, payment and shop settings, where subscriptions are fetched,
// and the section's own remote document; and its reader.
//
// The value may be a non-empty text (the address of its document), an
// object with `url` or `dns` and none of `register`, `shop` and
// `paymentMethods` (the reference is the object itself), or any other
// object (read inline; its `source` member is the reference). Nothing,
// null, booleans, numbers, arrays and the empty text give no section.
// Never fails, never logs.

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <vector>

#include "core/session/sspanel_settings.h"
#include "core/settings/remote_source_ref.h"
#include "panel/sspanel_metron_config.h"

namespace quelt {

struct SspanelMetronSection {
  std::optional<panel::SSPanelRegisterConfig> register_{};
  std::vector<panel::SSPanelPaymentMethod> payment_methods{};
  std::vector<panel::SSPanelShopConfig> shop{};
  std::optional<SspanelSubscriptionConfig> subscription{};
  RemoteSourceRef source{};
  bool show_traffic_details = false;

  // Any part read inline (not just a reference).
  [[nodiscard]] bool has_inline_part() const {
    return register_.has_value() || !payment_methods.empty() || !shop.empty() ||
           show_traffic_details || subscription.has_value();
  }
};

[[nodiscard]] std::optional<SspanelMetronSection> parse_sspanel_metron_section(
    const nlohmann::json* value);

}  // namespace quelt
