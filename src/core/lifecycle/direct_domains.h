#pragma once
// The domains the engine configuration routes DIRECT, outside the proxy:
// the device guard's heartbeat domains and the panel's own host, so that
// the client keeps reaching its panel and guard while connected.

#include <string>
#include <string_view>
#include <vector>

namespace quelt {

class QueltCore;

// `heartbeat_domains`, then the host of the `panel_url` text of
// `user_info_json` (a JSON object) when it is not listed yet. The host is
// the URL's host as the URL parser reads it ("http://" assumed without a
// scheme), so user info and port never count; an IPv6 literal, an empty
// host and a URL that does not parse add nothing. Logs INFO
// "[QueltCore] direct_domains 注入面板域名: {}" when the host is added and
// always the summary "[QueltCore] direct_domains 汇总" (heartbeat_count,
// panel_count, total, domains).
[[nodiscard]] std::vector<std::string> direct_domains_with_panel(
    std::vector<std::string> heartbeat_domains, std::string_view user_info_json);

// The same from the core's cells heartbeat_domains and cached_user_info,
// each copied under its own lock.
[[nodiscard]] std::vector<std::string> add_panel_domain_to_direct_domains(QueltCore& core);

}  // namespace quelt
