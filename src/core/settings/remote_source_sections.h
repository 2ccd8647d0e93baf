#pragma once
// The app settings sections that carry their content inline or name a
// document of their own (quick links, the update offer, campus-network
// hosts), and their readers. A section value may be: nothing, null, a
// boolean or a number (empty); a text (the address of its document); an
// object with `source` (the reference read from it) or with `url`/`dns`
// (the reference is the object itself); otherwise the inline form. The
// remote expansion reads a fetched document with the same readers.
//
// Readers never fail and never log. Pure, apart from the UI locale that
// localized texts read.

#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/settings/remote_source_ref.h"

namespace quelt {

struct QuickLink {
  std::string name{};
  std::string url{};
  std::string icon_dark{};
  std::string icon_light{};
  std::string icon_svg_dark{};
  std::string icon_svg_light{};
  bool builtin = false;
};

// Always present; empty when the document has no quick links.
struct QuickLinksSection {
  std::vector<QuickLink> items{};
  RemoteSourceRef source{};
};

// The update offer: the newest version and a download URL per platform
// ("cli" is the front end's).
struct UpdateInfo {
  std::string latest_version{};
  std::string release_notes{};
  bool is_mandatory = false;
  bool auto_popup = true;
  // Platform key -> download address (trimmed).
  std::map<std::string, std::string> downloads{};
  // Platform keys whose download opens in a browser.
  std::map<std::string, bool> download_open_in_browser{};
  // Feed name -> address (trimmed).
  std::map<std::string, std::string> feeds{};
  RemoteSourceRef source{};
};

// One campus host: `domain` is served by `ips` (at least one, the first is
// `ip`).
struct CampusMapping {
  std::string domain{};
  std::string ip{};
  std::vector<std::string> ips{};
};

struct CampusNetworkSection {
  std::vector<CampusMapping> mappings{};
  RemoteSourceRef source{};
};

[[nodiscard]] QuickLinksSection parse_quick_links_section(const nlohmann::json* value);
[[nodiscard]] std::optional<UpdateInfo> parse_update_info(const nlohmann::json* value);
// Campus mappings keep only IP addresses and host names of letters, digits,
// "-", "." and "*": they become the engine's hosts entries.
[[nodiscard]] std::optional<CampusNetworkSection> parse_campus_network_section(
    const nlohmann::json* value);

}  // namespace quelt
