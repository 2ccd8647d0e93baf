#pragma once
// The usage and profile facts a subscription provider sends as response
// headers: subscription-userinfo (traffic and expiry), profile-title,
// profile-update-interval, support-url and profile-web-page-url.
//
// Malformed values never fail anything: they read as 0 or empty. Pure
// functions, thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http.h"
#include "platform/json.h"

namespace quelt::subscription {

struct SubscriptionHeaderInfo {
  std::int64_t upload = 0;    // bytes, as the provider counts them
  std::int64_t download = 0;  // bytes
  std::int64_t total = 0;     // bytes
  std::int64_t expire = 0;    // Unix seconds; 0 when not given
  std::string profile_title;  // as sent (not decoded)
  std::uint32_t profile_update_interval_hours = 0;
  std::string support_url;
  std::string profile_web_page_url;

  // True when every field is 0 or empty.
  [[nodiscard]] bool empty() const;
  bool operator==(const SubscriptionHeaderInfo&) const = default;
};

// Reads "upload=1; download=2; total=3; expire=4": parts split at ";",
// key and value split at the first "=" and trimmed; a part without "="
// is passed over. A value that is not a signed 64-bit decimal (one leading
// "+" or "-" allowed) reads as 0. Only the four keys above, compared
// exactly, set a field; a later part overwrites an earlier one. The other
// fields stay empty.
[[nodiscard]] SubscriptionHeaderInfo parse_subscription_userinfo(std::string_view text);

// The facts of a response's headers (names compared without regard to
// case, the first of repeated headers used). A header whose value holds
// anything but visible ASCII, blanks and tabs counts as absent; texts are
// trimmed; the interval is an unsigned 32-bit decimal (one leading "+"),
// 0 otherwise. Nothing when every field came out 0 or empty.
[[nodiscard]] std::optional<SubscriptionHeaderInfo> read_header_info(
    const http::HttpResponse& response);

// The serialized form: an object whose keys are the field names, in field
// order.
[[nodiscard]] json::OrderedValue header_info_to_json(const SubscriptionHeaderInfo& info);
// The "header_info" member of a download's result: that object, or null.
[[nodiscard]] json::OrderedValue header_info_to_json(
    const std::optional<SubscriptionHeaderInfo>& info);

}  // namespace quelt::subscription
