#pragma once
// The DNS section of the remote app settings, as the core's cached_oss_dns
// cell holds it. Only the fields the engine start reads so far; the app
// settings loader extends it.

#include <string>
#include <vector>

namespace quelt {

struct OssDnsSettings {
  // The operator's DNS settings apply at all.
  bool enabled = false;
  // The user may override the DNS server with a URL of their own.
  bool allow_user_custom_dns = false;
  // Resolve proxy server names through domestic servers first.
  bool proxy_dns_domestic_first = false;
  // Nameservers of the engine's DNS section.
  std::vector<std::string> nameservers{};
  // Nameservers used to resolve the proxy servers' own names.
  std::vector<std::string> proxy_server_nameservers{};
  // Bootstrap DNS entries; only IP addresses among them are used.
  std::vector<std::string> app_bootstrap_dns{};
};

}  // namespace quelt
