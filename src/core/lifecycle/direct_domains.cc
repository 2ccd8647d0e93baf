/*
 * Builds the DIRECT domain list from the heartbeat domains plus the panel's host. panel_host
 * parses the cached user info, prefixes a scheme when missing and takes the URL's host.
 * direct_domains_with_panel appends that host when it is new and logs the counts, and
 * add_panel_domain_to_direct_domains supplies both inputs from the core's cells.
 */
#include "core/lifecycle/direct_domains.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <optional>

#include "core/quelt_core.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/unicode.h"
#include "platform/url.h"

namespace quelt {
namespace {

constexpr std::string_view kTarget = "proxy_ffi::quelt_core::engine";

std::optional<std::string> panel_host(std::string_view user_info_json) {
  if (user_info_json.empty()) return std::nullopt;
  auto info = json::parse(user_info_json);
  if (!info || !info->is_object()) return std::nullopt;
  const auto url = info->find("panel_url");
  if (url == info->end() || !url->is_string()) return std::nullopt;
  std::string text = std::string(unicode::trim(url->get_ref<const std::string&>()));
  if (text.find("://") == std::string::npos) text = "http://" + text;
  auto parts = url::split_url(text);
  // A bracketed IPv6 literal is no domain the direct list could carry.
  if (!parts || parts->host.empty() || parts->host.starts_with('[')) return std::nullopt;
  return parts->host;
}

}  // namespace

std::vector<std::string> direct_domains_with_panel(std::vector<std::string> heartbeat_domains,
                                                   std::string_view user_info_json) {
  std::vector<std::string> domains = std::move(heartbeat_domains);
  // Counted before the panel host is appended, so the summary can tell the two sources apart.
  const std::size_t heartbeat_count = domains.size();
  std::size_t panel_count = 0;
  if (auto host = panel_host(user_info_json);
      host && std::ranges::find(domains, *host) == domains.end()) {
    log::info(kTarget, fmt::format("[QueltCore] direct_domains 注入面板域名: {}", *host));
    domains.push_back(std::move(*host));
    panel_count = 1;
  }
  log::info(kTarget, "[QueltCore] direct_domains 汇总",
            {{"heartbeat_count", static_cast<unsigned long long>(heartbeat_count)},
             {"panel_count", static_cast<unsigned long long>(panel_count)},
             {"total", static_cast<unsigned long long>(domains.size())},
             {"domains", fmt::format("{}", domains)}});
  return domains;
}

std::vector<std::string> add_panel_domain_to_direct_domains(QueltCore& core) {
  // Each cell is copied under its own lock, and both locks are released before parsing and
  // logging.
  std::vector<std::string> heartbeat = *lock_recover(core.heartbeat_domains, "heartbeat_domains");
  const std::string user_info = *lock_recover(core.cached_user_info, "cached_user_info");
  return direct_domains_with_panel(std::move(heartbeat), user_info);
}

}  // namespace quelt
