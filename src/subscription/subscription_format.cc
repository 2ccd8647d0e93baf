#include "subscription/subscription_format.h"

#include "platform/unicode.h"
#include "subscription/share_link.h"

namespace quelt::subscription {

std::string_view display_name(SubscriptionFormat format) {
  switch (format) {
    case SubscriptionFormat::Base64:
      return "Base64";
    case SubscriptionFormat::ClashYaml:
      return "Clash YAML";
    case SubscriptionFormat::SingBoxJson:
      return "sing-box JSON";
    case SubscriptionFormat::Sip008:
      return "SIP008";
    case SubscriptionFormat::UriList:
      return "URI List";
  }
  return "Base64";
}

SubscriptionFormat detect_format(std::string_view trimmed) {
  if (trimmed.starts_with('{') || trimmed.starts_with('[')) {
    if (trimmed.find("\"outbounds\"") != std::string_view::npos) {
      return SubscriptionFormat::SingBoxJson;
    }
    if (trimmed.find("\"servers\"") != std::string_view::npos) return SubscriptionFormat::Sip008;
    return trimmed.starts_with('[') ? SubscriptionFormat::Sip008 : SubscriptionFormat::SingBoxJson;
  }
  if (trimmed.find("proxies:") != std::string_view::npos) return SubscriptionFormat::ClashYaml;
  std::size_t start = 0;
  while (start < trimmed.size()) {
    std::size_t end = trimmed.find('\n', start);
    if (end == std::string_view::npos) end = trimmed.size();
    if (has_known_scheme(unicode::trim(trimmed.substr(start, end - start)))) {
      return SubscriptionFormat::UriList;
    }
    start = end + 1;
  }
  return SubscriptionFormat::Base64;
}

}  // namespace quelt::subscription
