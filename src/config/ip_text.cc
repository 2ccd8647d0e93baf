/*
 * Parses and formats IP address texts on top of inet_pton. Each parser first copies the view into
 * a bounded, NUL-terminated buffer and refuses empty, over-long or NUL-containing text, then lets
 * inet_pton judge the whole text. ipv6_text builds the compressed form by hand from the sixteen
 * bytes. is_socket_address splits off the port and any scope, then hands the host to the same
 * parsers.
 */
#include "config/ip_text.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <cstring>

namespace quelt::config {
namespace {

// inet_pton wants a terminated string; longer texts are no address anyway.
constexpr std::size_t kMaxAddressText = 64;

bool to_c_string(std::string_view text, char (&buffer)[kMaxAddressText + 1]) {
  if (text.empty() || text.size() > kMaxAddressText) return false;
  if (text.find('\0') != std::string_view::npos) return false;
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  return true;
}

// Decimal digits only, value within `maximum`.
bool is_decimal_within(std::string_view text, std::uint64_t maximum) {
  if (text.empty()) return false;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after every digit stops the value before it can overflow: with a maximum of at most
    // 0xFFFFFFFF, value * 10 + 9 stays far inside 64 bits. For example, "65536" against 0xFFFF
    // fails on its last digit.
    if (value > maximum) return false;
  }
  return true;
}

}  // namespace

std::optional<Ipv4Bytes> parse_ipv4(std::string_view text) {
  char buffer[kMaxAddressText + 1];
  if (!to_c_string(text, buffer)) return std::nullopt;
  Ipv4Bytes address{};
  // inet_pton returns 1 only for a well-formed address; 0 (bad text) and -1 (bad family) both
  // become nothing.
  if (inet_pton(AF_INET, buffer, address.data()) != 1) return std::nullopt;
  return address;
}

std::optional<Ipv6Bytes> parse_ipv6(std::string_view text) {
  char buffer[kMaxAddressText + 1];
  if (!to_c_string(text, buffer)) return std::nullopt;
  Ipv6Bytes address{};
  if (inet_pton(AF_INET6, buffer, address.data()) != 1) return std::nullopt;
  return address;
}

bool is_ip_address(std::string_view text) {
  return parse_ipv4(text).has_value() || parse_ipv6(text).has_value();
}

std::string ipv4_text(const Ipv4Bytes& a) {
  return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]);
}

std::string ipv6_text(const Ipv6Bytes& a) {
  std::array<std::uint16_t, 8> groups{};
  for (std::size_t i = 0; i < 8; ++i) {
    groups[i] = static_cast<std::uint16_t>((a[2 * i] << 8) | a[2 * i + 1]);
  }
  bool mapped = true;
  for (std::size_t i = 0; i < 5; ++i) mapped = mapped && groups[i] == 0;
  if (mapped && groups[5] == 0xffff) {
    return fmt::format("::ffff:{}.{}.{}.{}", a[12], a[13], a[14], a[15]);
  }
  std::size_t best_start = 8;
  std::size_t best_length = 0;
  for (std::size_t i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // The strict comparison keeps the first of equally long runs: for 1:0:0:2:0:0:3:4 the run at
    // index 1 wins, giving "1::2:0:0:3:4".
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }
  // A lone zero group is written as "0", not "::"; best_start of 8 matches no index, so nothing is
  // compressed.
  if (best_length < 2) best_start = 8;
  std::string out;
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      // Jumps to the run's last group; the loop's ++i then lands just past it.
      i += best_length - 1;
      continue;
    }
    // No separator right after "::", since the text already ends with ':'. For example,
    // 1:0:0:0:0:0:0:1 becomes "1::1".
    if (!out.empty() && !out.ends_with(':')) out += ':';
    out += fmt::format("{:x}", groups[i]);
  }
  return out;
}

bool is_socket_address(std::string_view text) {
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view host = text.substr(1, close - 1);
    const std::string_view rest = text.substr(close + 1);
    // The port must follow ']' directly, as in "[::1]:80"; a missing or non-numeric port fails
    // here.
    if (!rest.starts_with(':') || !is_decimal_within(rest.substr(1), 0xFFFF)) return false;
    if (const std::size_t percent = host.find('%'); percent != std::string_view::npos) {
      // Only a numeric scope of up to 32 bits is accepted, as in "[fe80::1%2]:53"; a named scope
      // such as "%eth0" fails.
      if (!is_decimal_within(host.substr(percent + 1), 0xFFFFFFFFu)) return false;
      host = host.substr(0, percent);
    }
    return parse_ipv6(host).has_value();
  }
  // The last colon splits host from port; an unbracketed IPv6 text then fails, because its prefix
  // is no IPv4 address.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  return parse_ipv4(text.substr(0, colon)).has_value() &&
         is_decimal_within(text.substr(colon + 1), 0xFFFF);
}

}  // namespace quelt::config
