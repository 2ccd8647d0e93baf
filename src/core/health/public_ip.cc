/*
 * Finds the machine's public IP address by asking a list of echo services in order. Each service
 * is a row with a URL and a parser. walk_public_ip_route tries every row on one route (through the
 * local mixed proxy port, or direct when the port is 0), and the first row that parses wins.
 * detect_public_ip walks the proxy route first when asked to and falls back to a direct walk.
 * query_public_ip_provider sends one capped request and turns transport, HTTP and parse failures
 * into error text.
 */
#include "core/health/public_ip.h"

#include <fmt/format.h>

#include <utility>

#include "platform/http.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/runtime.h"
#include "platform/unicode.h"
#include "resilience/local_proxy_client.h"

namespace quelt {
namespace {

constexpr std::string_view kTarget = "proxy_ffi::quelt_core::public_ip";
// Far above any echo service's answer; a larger body is no address.
constexpr std::size_t kPublicIpBodyCap = 64 * 1024;
// A bare address is at most an IPv6 text with scope, so a longer trimmed body cannot be one.
constexpr std::size_t kPlainIpMaxBytes = 64;

// The address, country code and name members of one JSON object.
std::optional<PublicIpInfo> parse_ip_object(std::string_view body, std::string_view ip_key,
                                            std::string_view country_key) {
  // Only a JSON object whose address member is a non-empty string counts; the other members are
  // optional.
  auto value = json::parse(body);
  if (!value || !value->is_object()) return std::nullopt;
  const json::Value* ip = json::member(*value, ip_key);
  if (ip == nullptr || !ip->is_string() || ip->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  PublicIpInfo info{.ip = ip->get<std::string>()};
  if (const json::Value* code = json::member(*value, country_key); code && code->is_string()) {
    info.country = code->get<std::string>();
  }
  if (const json::Value* name = json::member(*value, "country"); name && name->is_string()) {
    info.isp = name->get<std::string>();
  }
  return info;
}

// One walk over every row on one route; the first answer wins.
std::optional<PublicIpDetection> walk_public_ip_route(std::span<const PublicIpProvider> providers,
                                                      std::string_view user_agent,
                                                      std::chrono::seconds timeout,
                                                      std::uint16_t port,
                                                      const std::stop_token& stop) {
  // Port 0 means the direct route.
  const bool via_proxy = port != 0;
  const std::string_view via = via_proxy ? "proxy" : "direct";
  const std::string quoted_ua = json::debug_quote(user_agent);
  // Each failure is logged and the next row is tried; the rows' order is their priority.
  for (const PublicIpProvider& provider : providers) {
    log::debug(kTarget, "[IP] 尝试 IP 探测 provider",
               {{"provider", provider.label}, {"url", provider.url}, {"via", via}});
    log::info(kTarget, via_proxy
                           ? fmt::format("[IP] {} 经代理查询 ua={}", provider.label, quoted_ua)
                           : fmt::format("[IP] {} 直连查询 ua={}", provider.label, quoted_ua));
    const auto started = runtime::Clock::now();
    auto answer = query_public_ip_provider(provider, user_agent, timeout, port, stop);
    if (!answer) {
      log::info(kTarget, via_proxy
                             ? fmt::format("[IP] {} 经代理失败: {}", provider.label, answer.error())
                             : fmt::format("[IP] {} 直连失败: {}", provider.label, answer.error()));
      continue;
    }
    log::info(kTarget, via_proxy
                           ? fmt::format("[IP] 经代理成功 via {} ip={}", provider.label, answer->ip)
                           : fmt::format("[IP] 直连成功 via {} ip={}", provider.label, answer->ip));
    log::info(kTarget, "[IP] 公网 IP 探测完成",
              {{"winner", provider.label},
               {"latency_ms", static_cast<unsigned long long>(runtime::elapsed_ms(started))},
               {"ip", answer->ip},
               {"via", via}});
    return PublicIpDetection{
        .info = std::move(*answer), .provider = provider.label, .via_proxy = via_proxy};
  }
  return std::nullopt;
}

}  // namespace

// The order here is the order of the attempts; each row pairs its URL with the parser for that
// service's body format.
std::vector<PublicIpProvider> default_public_ip_providers() {
  return {
      {"ip-api", "http://ip-api.com/json/?fields=query,countryCode,country&lang=zh-CN",
       &parse_geoip_json},
      {"ifconfig.co", "https://ifconfig.co/json", &parse_ip_json},
      {"cloudflare", "https://www.cloudflare.com/cdn-cgi/trace", &parse_trace_lines},
      {"ipify", "https://api.ipify.org/", &parse_plain_ip},
      {"icanhazip", "https://icanhazip.com/", &parse_plain_ip},
  };
}

std::optional<PublicIpDetection> detect_public_ip(std::span<const PublicIpProvider> providers,
                                                  std::string_view user_agent,
                                                  std::chrono::seconds timeout,
                                                  std::uint16_t mixed_port, PublicIpRoute route,
                                                  std::stop_token stop) {
  // Worst case is every row tried twice, once per route, each try with its own timeout.
  if (mixed_port != 0 && route == PublicIpRoute::ProxyFirst) {
    if (auto found = walk_public_ip_route(providers, user_agent, timeout, mixed_port, stop)) {
      return found;
    }
  }
  return walk_public_ip_route(providers, user_agent, timeout, 0, stop);
}

std::expected<PublicIpInfo, std::string> query_public_ip_provider(const PublicIpProvider& provider,
                                                                  std::string_view user_agent,
                                                                  std::chrono::seconds timeout,
                                                                  std::uint16_t mixed_port,
                                                                  std::stop_token stop) {
  // A zero or negative timeout becomes one second.
  const auto seconds = static_cast<std::uint64_t>(timeout.count() < 1 ? 1 : timeout.count());
  auto client = resilience::local_proxy_client(mixed_port, seconds, std::nullopt);
  if (!client) return std::unexpected(fmt::format("build client: {}", client.error().message));
  log::info(kTarget, fmt::format("[public_ip] 请求 {} ua={} mixed_port={}", provider.url,
                                 json::debug_quote(user_agent), mixed_port));
  http::HttpRequest request;
  request.url = provider.url;
  request.headers.push_back({"User-Agent", std::string(user_agent)});
  request.cancel = std::move(stop);
  request.max_body_bytes = kPublicIpBodyCap;
  auto response = (*client)->send(std::move(request));
  if (!response) {
    // An answer over kPublicIpBodyCap is reported as a body failure, as opposed to a send failure.
    const bool body_failed = response.error().kind == http::HttpError::Kind::BodyTooLarge;
    return std::unexpected(
        fmt::format("{}: {}", body_failed ? "body" : "send", response.error().message));
  }
  // Any status outside 2xx fails the row, even one with a usable body.
  if (response->status < 200 || response->status > 299) {
    log::info(kTarget, "[public_ip] provider HTTP 失败,链上 fallback 下一个",
              {{"provider", provider.label}, {"status", static_cast<unsigned>(response->status)}});
    return std::unexpected(fmt::format("HTTP {}", http::status_text(response->status)));
  }
  const std::string& body = response->body;
  // A row without a parser can never succeed and is reported as a parse failure.
  std::optional<PublicIpInfo> info = provider.parser ? provider.parser(body) : std::nullopt;
  if (!info) {
    log::warn(kTarget, fmt::format("[public_ip] {} 解析失败: {} body_len={}", provider.url,
                                   "no usable address", body.size()));
    return std::unexpected(fmt::format("parse failed (body len={})", body.size()));
  }
  log::info(kTarget, fmt::format("[public_ip] {} → ip={} country={} isp={}", provider.url, info->ip,
                                 json::debug_quote(info->country), json::debug_quote(info->isp)));
  return std::move(*info);
}

std::optional<PublicIpInfo> parse_geoip_json(std::string_view body) {
  return parse_ip_object(body, "query", "countryCode");
}

std::optional<PublicIpInfo> parse_ip_json(std::string_view body) {
  return parse_ip_object(body, "ip", "country_iso");
}

std::optional<PublicIpInfo> parse_trace_lines(std::string_view body) {
  PublicIpInfo info;
  while (!body.empty()) {
    const std::size_t end = body.find('\n');
    std::string_view line = body.substr(0, end);
    body = end == std::string_view::npos ? std::string_view() : body.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() <= 2) continue;
    if (line.starts_with("ip=")) {
      info.ip = unicode::trim(line.substr(3));
    } else if (line.starts_with("loc=")) {
      info.country = unicode::trim(line.substr(4));
    }
  }
  if (info.ip.empty()) return std::nullopt;
  return info;
}

std::optional<PublicIpInfo> parse_plain_ip(std::string_view body) {
  const std::string_view text = unicode::trim(body);
  if (text.empty() || text.size() > kPlainIpMaxBytes) return std::nullopt;
  // Requiring a dot or a colon rejects a plain word such as an error text that fits within the
  // length cap.
  if (text.find_first_of(".:") == std::string_view::npos) return std::nullopt;
  return PublicIpInfo{.ip = std::string(text)};
}

}  // namespace quelt
