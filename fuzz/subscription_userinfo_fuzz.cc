// The usage and profile headers of a subscription reply are set by the
// provider (or anything in between): any value must read as numbers and
// texts, never a crash. The whole input is one subscription-userinfo value;
// its lines ("Name: value") are also the reply's header lines.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_target.h"
#include "platform/http.h"
#include "platform/json.h"
#include "subscription/header_info.h"

namespace subscription = quelt::subscription;

QUELT_FUZZ_TARGET(subscription_userinfo_fuzz) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const subscription::SubscriptionHeaderInfo info = subscription::parse_subscription_userinfo(text);
  (void)quelt::json::dump(subscription::header_info_to_json(info));

  quelt::http::HttpResponse reply;
  reply.status = 200;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    // The HTTP client hands over header values trimmed of blanks.
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
      value.remove_prefix(1);
    }
    while (!value.empty() &&
           (value.back() == ' ' || value.back() == '\t' || value.back() == '\r')) {
      value.remove_suffix(1);
    }
    reply.headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
  }
  if (auto facts = subscription::read_header_info(reply)) {
    (void)quelt::json::dump(subscription::header_info_to_json(*facts));
  }
  return 0;
}
