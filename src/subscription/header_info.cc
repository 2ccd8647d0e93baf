/*
 * Turns a provider's response headers into a SubscriptionHeaderInfo and serializes it.
 * read_header_info looks up each header through visible_ascii_header, which takes the first header
 * whose name matches without regard to case and refuses control or non-ASCII bytes. The
 * subscription-userinfo text goes on to parse_subscription_userinfo, which splits it into
 * key=value parts and reads each number with parse_decimal_i64. A result whose fields all stay
 * zero or empty is dropped, and header_info_to_json writes null in its place.
 */
#include "subscription/header_info.h"

#include <limits>

#include "platform/ascii_text.h"
#include "platform/unicode.h"
#include "subscription/reader_text.h"

namespace quelt::subscription {
namespace {

// A signed decimal with one optional sign; nothing on any other character
// or on overflow.
std::optional<std::int64_t> parse_decimal_i64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulate as a negative number so that the minimum value fits.
  std::int64_t value = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // This test is exact: value*10 - digit stays at or above kMin only when value >=
    // (kMin+digit)/10, since division truncates toward zero. For "-9223372036854775808" the last
    // step has value -922337203685477580 and digit 8; the bound equals value, so the result is
    // exactly kMin.
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (negative) return value;
  // A positive text of magnitude 2^63, such as "9223372036854775808", accumulates to kMin, and
  // that cannot be negated.
  if (value == kMin) return std::nullopt;
  return -value;
}

// Header values that are not plain visible ASCII are taken as absent, the
// way providers' non-ASCII titles are (they would need a decoding nobody
// agreed on).
std::optional<std::string_view> visible_ascii_header(const http::HttpResponse& response,
                                                     std::string_view name) {
  for (const http::HttpHeader& header : response.headers) {
    if (!ascii::iequals(header.name, name)) continue;
    for (unsigned char c : header.value) {
      // Tab and blank pass, while other control bytes, DEL and any byte of 0x80 or more fail. The
      // first header with the name decides; a later header of the same name is not tried.
      if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
    }
    return std::string_view(header.value);
  }
  return std::nullopt;
}

std::string trimmed_header(const http::HttpResponse& response, std::string_view name) {
  const auto value = visible_ascii_header(response, name);
  // Trimming happens only after the whole raw value has passed the ASCII check.
  return value ? std::string(unicode::trim(*value)) : std::string();
}

}  // namespace

bool SubscriptionHeaderInfo::empty() const {
  // A negative count, such as upload=-1, is not zero, so it makes the info non-empty.
  return upload == 0 && download == 0 && total == 0 && expire == 0 && profile_title.empty() &&
         profile_update_interval_hours == 0 && support_url.empty() && profile_web_page_url.empty();
}

SubscriptionHeaderInfo parse_subscription_userinfo(std::string_view text) {
  SubscriptionHeaderInfo info;
  while (true) {
    const std::size_t end = text.find(';');
    // When there is no ';', `end` is npos and substr takes the rest of the text.
    const std::string_view part = unicode::trim(text.substr(0, end));
    const std::size_t eq = part.find('=');
    if (eq != std::string_view::npos) {
      const std::string_view key = unicode::trim(part.substr(0, eq));
      // A value that fails to parse still assigns 0, so "upload=5; upload=x" ends with upload 0.
      // Keys are case-sensitive, so "Upload=5" sets nothing.
      const std::int64_t value = parse_decimal_i64(unicode::trim(part.substr(eq + 1))).value_or(0);
      if (key == "upload") info.upload = value;
      if (key == "download") info.download = value;
      if (key == "total") info.total = value;
      if (key == "expire") info.expire = value;
    }
    // A trailing ';' leaves an empty last part, and that part has no '=', so nothing is set from
    // it.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return info;
}

std::optional<SubscriptionHeaderInfo> read_header_info(const http::HttpResponse& response) {
  SubscriptionHeaderInfo info;
  // A missing or refused userinfo header leaves the four counters at 0.
  if (const auto userinfo = visible_ascii_header(response, "subscription-userinfo")) {
    info = parse_subscription_userinfo(*userinfo);
  }
  info.profile_title = trimmed_header(response, "profile-title");
  info.support_url = trimmed_header(response, "support-url");
  info.profile_web_page_url = trimmed_header(response, "profile-web-page-url");
  info.profile_update_interval_hours =
      parse_decimal_u32(trimmed_header(response, "profile-update-interval")).value_or(0);
  // For example, a response whose only header is a profile-title of blanks trims to empty, so the
  // result is nothing.
  if (info.empty()) return std::nullopt;
  return info;
}

json::OrderedValue header_info_to_json(const SubscriptionHeaderInfo& info) {
  json::OrderedValue out = json::OrderedValue::object();
  out["upload"] = info.upload;
  out["download"] = info.download;
  out["total"] = info.total;
  out["expire"] = info.expire;
  out["profile_title"] = info.profile_title;
  out["profile_update_interval_hours"] = info.profile_update_interval_hours;
  out["support_url"] = info.support_url;
  out["profile_web_page_url"] = info.profile_web_page_url;
  return out;
}

json::OrderedValue header_info_to_json(const std::optional<SubscriptionHeaderInfo>& info) {
  return info ? header_info_to_json(*info) : json::OrderedValue(nullptr);
}

}  // namespace quelt::subscription
