#pragma once
// The machine's public IP address, asked of a chain of public IP echo
// services: first through the local proxy engine when that route is asked
// for, then directly. The first service that answers with a usable address
// wins; each service is asked at most once per route, one after the other.
// Nothing is remembered between calls (the HTTP clients come from the shared
// local proxy client cache).
//
// Logs under "proxy_ffi::quelt_core::public_ip"; URLs of the table are
// logged as they are (they hold no secrets).

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace quelt {

struct PublicIpInfo {
  std::string ip{};
  std::string country{};  // a country code; empty when unknown
  // The provider's third value: the country name for the JSON services,
  // empty when the service gives none.
  std::string isp{};

  bool operator==(const PublicIpInfo&) const = default;
};

// Turns a service's response body into a result; none when the body holds
// no usable address.
using PublicIpParser = std::optional<PublicIpInfo> (*)(std::string_view body);

// One service of the chain.
struct PublicIpProvider {
  std::string label{};  // short name, in log lines and the result
  std::string url{};    // fetched with GET
  PublicIpParser parser = nullptr;
};

struct PublicIpDetection {
  PublicIpInfo info{};
  std::string provider{};  // the label of the row that answered
  bool via_proxy = false;  // the answer came over the proxy route
};

// The program's five services: a geo-IP JSON service (plain http), a JSON
// IP echo, a CDN trace endpoint and two plain-text IP echoes.
[[nodiscard]] std::vector<PublicIpProvider> default_public_ip_providers();

// Whether the proxy route is tried before the direct one.
enum class PublicIpRoute { DirectOnly, ProxyFirst };

// Walks `providers` in order, through "http://127.0.0.1:{mixed_port}" when
// `route` is ProxyFirst and `mixed_port` is not 0, then directly from the
// first row again. `timeout` bounds each request (whole seconds, at least
// one). A stop request on `stop` cuts the running request short; the walk
// then fails its remaining rows at once. None when no row answered on any
// route tried.
[[nodiscard]] std::optional<PublicIpDetection> detect_public_ip(
    std::span<const PublicIpProvider> providers, std::string_view user_agent,
    std::chrono::seconds timeout, std::uint16_t mixed_port, PublicIpRoute route,
    std::stop_token stop = {});

// One row, through the proxy at `mixed_port` (0: directly). The answer's
// body is capped at 64 KiB. Errors: "build client: {}", "send: {}",
// "HTTP {}" (status and reason phrase), "body: {}", "parse failed (body
// len={})".
[[nodiscard]] std::expected<PublicIpInfo, std::string> query_public_ip_provider(
    const PublicIpProvider& provider, std::string_view user_agent, std::chrono::seconds timeout,
    std::uint16_t mixed_port, std::stop_token stop = {});

// The parsers of the table. A result always has a non-empty address.
// {"query": ip, "countryCode": code, "country": name}
[[nodiscard]] std::optional<PublicIpInfo> parse_geoip_json(std::string_view body);
// {"ip": ip, "country_iso": code, "country": name}
[[nodiscard]] std::optional<PublicIpInfo> parse_ip_json(std::string_view body);
// Lines "ip=..." and "loc=..." (LF or CRLF); the last of each key counts.
[[nodiscard]] std::optional<PublicIpInfo> parse_trace_lines(std::string_view body);
// The trimmed body when it is 1 to 64 bytes and holds a "." or a ":".
[[nodiscard]] std::optional<PublicIpInfo> parse_plain_ip(std::string_view body);

}  // namespace quelt
