#pragma once
// The DNS inputs of an engine configuration: whether the user's own DNS URL
// may be used (the operator's settings must allow it), and the DNS
// configuration JSON built from the operator's DNS settings.

#include <optional>
#include <string>

#include "core/settings/oss_dns_settings.h"

namespace quelt {

class QueltCore;

// The user's DNS URL (untrimmed) when it is not blank and the operator's
// settings are present and allow a custom DNS; otherwise none. A blank URL
// does not look at the settings at all.
[[nodiscard]] std::optional<std::string> allowed_custom_dns_url(
    QueltCore& core, const std::optional<std::string>& url);

// The DNS configuration JSON handed to the generator: the core's
// dns_config_json when it holds one; else none when the operator's settings
// are absent or off, or the user's DNS URL is in use; else the operator's
// settings as the compact object {enabled, proxy_dns_domestic_first,
// proxy_server_nameservers, servers} (keys sorted).
[[nodiscard]] std::optional<std::string> inject_dns_settings(QueltCore& core, bool user_dns_in_use);

// The DNS configuration JSON of the operator's settings (enabled ones, no
// user DNS): every non-empty nameserver as {"address", "group":
// "nameserver"}, then, when some bootstrap entry is not empty, the
// bootstrap servers as "default-nameserver" entries. Logs INFO
// "[QueltCore] 使用 OSS dns 注入引擎".
[[nodiscard]] std::string oss_dns_config_json(const OssDnsSettings& settings);

}  // namespace quelt
