#pragma once
// The list sections of the app settings document (panel API addresses,
// links, headers, extra subscription sources, notices, rule sources) and its
// two small objects (telegram, pre-proxy), with their readers.
//
// Every list reader walks the elements of a JSON array in order and keeps
// the records it accepts: elements that are not objects are skipped, and a
// rejected element never drops the list. The caller decides what a section
// value that is not an array gives. Texts are verbatim unless a reader says
// otherwise. Readers never fail and never log; pure, apart from the UI
// locale that localized texts read.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/settings/clash_rules_source.h"
#include "core/settings/custom_header.h"
#include "core/settings/extra_subscriptions_config.h"

namespace quelt {

// An item of `apiSettings.urls`; accepted when url is not empty.
struct ApiUrlEntry {
  std::string url{};
  // The entry serves subscriptions rather than the panel API.
  bool is_subscription = false;
};

// Never absent: a value that is not an object gives empty URLs, binding on.
struct TelegramConfig {
  std::string group_url{};
  std::string channel_url{};
  bool binding = true;
};

struct SocialMediaLink {
  std::string name{};
  std::string url{};
  std::string icon{};
  std::string subtitle{};
};

struct OfficialWebsite {
  std::string name{};  // localized
  std::string url{};
  std::string register_path{"/#/register"};
  std::string param{"code"};
  bool is_invite_url = true;
  bool show_in_menu = true;
};

struct InviteUrl {
  std::string name{};
  std::string url{};
  std::string register_path{"/#/register"};
  std::string param{"code"};
};

struct Notice {
  std::string title{};    // localized
  std::string content{};  // localized
  bool popup = false;
  bool show = true;
  std::int64_t created_at = 0;
};

// Never absent: a value that is not an object gives no nodes, both off.
struct PreProxySection {
  // Each node object as compact JSON, members in key order.
  std::vector<std::string> nodes{};
  bool enabled = false;
  bool forced = false;
};

[[nodiscard]] std::optional<ApiUrlEntry> parse_api_url_entry(const nlohmann::json& item);
[[nodiscard]] TelegramConfig parse_telegram_config(const nlohmann::json* value);
[[nodiscard]] std::optional<SocialMediaLink> parse_social_media_link(const nlohmann::json& item);
[[nodiscard]] std::vector<OfficialWebsite> parse_official_websites(const nlohmann::json* value);
[[nodiscard]] std::vector<InviteUrl> parse_invite_urls(const nlohmann::json* value);
// Accepted when the key is not empty, is an HTTP token, and the value holds
// no control character but tab: the HTTP layer refuses any other header.
// An empty scope is "all".
[[nodiscard]] std::optional<CustomHeader> parse_custom_header(const nlohmann::json& item);
[[nodiscard]] std::optional<ExtraSubscriptionSource> parse_extra_subscription_source(
    const nlohmann::json& item);
[[nodiscard]] std::optional<Notice> parse_notice(const nlohmann::json& item);
[[nodiscard]] PreProxySection parse_pre_proxy_section(const nlohmann::json* value);
// mode "replace" or "merge", priority "low" or "high", whatever was written.
[[nodiscard]] std::optional<ClashRulesSource> parse_clash_rules_source(const nlohmann::json& item);
// Members of an object whose value is a text and whose key is not blank, as
// headers of scope "subscription", in key order (HTTP-unfit ones skipped).
[[nodiscard]] std::vector<CustomHeader> headers_to_custom_headers(const nlohmann::json* value);

}  // namespace quelt
