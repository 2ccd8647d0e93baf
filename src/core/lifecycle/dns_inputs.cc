/*
 * Decides the DNS inputs of an engine configuration from the user's URL, the core's
 * dns_config_json cell and the cached operator settings. The core's own JSON comes first. The
 * operator settings are skipped when absent, off, or when an allowed user URL is in use; otherwise
 * oss_dns_config_json turns their nameserver and bootstrap lists into one servers array.
 */
#include "core/lifecycle/dns_inputs.h"

#include <algorithm>

#include "config/bootstrap_dns.h"
#include "core/quelt_core.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/unicode.h"

namespace quelt {
namespace {

constexpr std::string_view kTarget = "proxy_ffi::quelt_core::engine";

// One servers entry; its group tells nameservers apart from default-nameserver entries.
json::Value server_entry(const std::string& address, std::string_view group) {
  json::Value entry = json::Value::object();
  entry["address"] = address;
  entry["group"] = group;
  return entry;
}

}  // namespace

std::optional<std::string> allowed_custom_dns_url(QueltCore& core,
                                                  const std::optional<std::string>& url) {
  if (!url || unicode::trim(*url).empty()) return std::nullopt;
  const auto settings = lock_recover(core.cached_oss_dns, "cached_oss_dns");
  if (!settings->has_value() || !(*settings)->allow_user_custom_dns) return std::nullopt;
  return url;
}

std::optional<std::string> inject_dns_settings(QueltCore& core, bool user_dns_in_use) {
  // The core's own DNS JSON wins over both the operator settings and the user's DNS, even when
  // user_dns_in_use is true.
  if (auto own = *lock_recover(core.dns_config_json, "dns_config_json")) return own;
  // The settings are copied out, so the lock is released before the rest of the function runs.
  const std::optional<OssDnsSettings> settings =
      *lock_recover(core.cached_oss_dns, "cached_oss_dns");
  if (!settings || !settings->enabled) return std::nullopt;
  if (user_dns_in_use) {
    log::info(kTarget, "[QueltCore] 用户自定义 DNS（已授权）→ 跳过 OSS，使用用户 DNS");
    return std::nullopt;
  }
  return oss_dns_config_json(*settings);
}

std::string oss_dns_config_json(const OssDnsSettings& settings) {
  log::info(
      kTarget, "[QueltCore] 使用 OSS dns 注入引擎",
      {{"ns", static_cast<unsigned long long>(settings.nameservers.size())},
       {"proxy_ns", static_cast<unsigned long long>(settings.proxy_server_nameservers.size())},
       {"bootstrap", static_cast<unsigned long long>(settings.app_bootstrap_dns.size())},
       {"domestic_first", settings.proxy_dns_domestic_first}});
  json::Value servers = json::Value::array();
  for (const std::string& nameserver : settings.nameservers) {
    if (!nameserver.empty()) servers.push_back(server_entry(nameserver, "nameserver"));
  }
  std::vector<std::string> bootstrap;
  // Empty bootstrap entries are dropped, and bootstrap_dns_servers is skipped when none remain.
  std::ranges::copy_if(settings.app_bootstrap_dns, std::back_inserter(bootstrap),
                       [](const std::string& entry) { return !entry.empty(); });
  if (!bootstrap.empty()) {
    for (const std::string& server : config::bootstrap_dns_servers(std::move(bootstrap))) {
      servers.push_back(server_entry(server, "default-nameserver"));
    }
  }
  json::Value config = json::Value::object();
  config["enabled"] = true;
  config["proxy_dns_domestic_first"] = settings.proxy_dns_domestic_first;
  // Passed through unfiltered, empty strings included, unlike nameservers.
  config["proxy_server_nameservers"] = settings.proxy_server_nameservers;
  config["servers"] = std::move(servers);
  return json::dump(config);
}

}  // namespace quelt
