/*
 * Builds the list-section records from parsed JSON values. Each single-item reader takes one
 * element and returns a record or nothing, and the plural readers hand such a reader to
 * read_settings_items. Members that are not required fall back to the record's own field defaults,
 * often through non_empty_text_or. Headers pass the HTTP layer's name and value checks, so a
 * header the transport would refuse never reaches a record.
 */
#include "core/settings/list_sections.h"

#include "core/settings/settings_items.h"
#include "core/settings/settings_readers.h"
#include "platform/ascii_text.h"
#include "platform/http.h"
#include "platform/json.h"
#include "platform/unicode.h"

namespace quelt {
namespace {

// A text member that is not empty, else `fallback`.
std::string non_empty_text_or(const json::Value& object, std::string_view key,
                              std::string_view fallback) {
  // An empty text takes the fallback, so callers pass the field's own default to keep it. For
  // example, registerPath "" leaves "/#/register".
  std::string text = json_get_string(object, key);
  return text.empty() ? std::string(fallback) : text;
}

// The trimmed text member equals `word` in any ASCII case; a missing or
// non-text member reads as `absent_word`.
bool trimmed_word_is(const json::Value& object, std::string_view key, std::string_view absent_word,
                     std::string_view word) {
  const json::Value* v = json::member(object, key);
  // A non-text member such as a number also reads as absent_word. Example: mode " Replace " trims
  // to "Replace" and matches "replace" in any case, while a missing mode reads as "merge" and does
  // not match.
  const std::string text =
      v != nullptr && v->is_string() ? v->get<std::string>() : std::string(absent_word);
  return ascii::iequals(unicode::trim(text), word);
}

bool header_fits_http(const CustomHeader& header) {
  return http::valid_header_name(header.key) && http::valid_header_value(header.value);
}

std::optional<OfficialWebsite> parse_official_website(const json::Value& item) {
  if (!item.is_object()) return std::nullopt;
  OfficialWebsite site{.url = json_get_string(item, "url")};
  // The URL is the only required member, so an object without one gives no record.
  if (site.url.empty()) return std::nullopt;
  site.name = read_localized_text(json::member(item, "name")).value_or("");
  site.register_path = non_empty_text_or(item, "registerPath", site.register_path);
  site.param = non_empty_text_or(item, "param", site.param);
  site.is_invite_url = json_get_bool(item, "isInviteUrl", true);
  site.show_in_menu = json_get_bool(item, "showInMenu", true);
  return site;
}

std::optional<InviteUrl> parse_invite_url(const json::Value& item) {
  if (!item.is_object()) return std::nullopt;
  InviteUrl invite{.name = json_get_string(item, "name"), .url = json_get_string(item, "url")};
  if (invite.url.empty()) return std::nullopt;
  // "registerPath" wins whenever the key exists, even with an empty or non-text value, and "path"
  // is read only when it is absent. An empty chosen value keeps "/#/register" and never falls over
  // to the other key.
  const std::string_view path_key = item.contains("registerPath") ? "registerPath" : "path";
  invite.register_path = non_empty_text_or(item, path_key, invite.register_path);
  invite.param = non_empty_text_or(item, "param", invite.param);
  return invite;
}

}  // namespace

std::optional<ApiUrlEntry> parse_api_url_entry(const json::Value& item) {
  if (!item.is_object()) return std::nullopt;
  ApiUrlEntry entry{.url = json_get_string(item, "url"),
                    .is_subscription = json_get_bool(item, "isSubscription", false)};
  if (entry.url.empty()) return std::nullopt;
  return entry;
}

TelegramConfig parse_telegram_config(const json::Value* value) {
  if (value == nullptr || !value->is_object()) return {};
  return TelegramConfig{.group_url = json_get_string(*value, "groupUrl"),
                        .channel_url = json_get_string(*value, "channelUrl"),
                        .binding = json_get_bool(*value, "binding", true)};
}

std::optional<SocialMediaLink> parse_social_media_link(const json::Value& item) {
  if (!item.is_object()) return std::nullopt;
  SocialMediaLink link{.name = json_get_string(item, "name"),
                       .url = json_get_string(item, "url"),
                       .icon = json_get_string(item, "icon"),
                       .subtitle = json_get_string(item, "subtitle")};
  if (link.url.empty()) return std::nullopt;
  return link;
}

std::vector<OfficialWebsite> parse_official_websites(const json::Value* value) {
  return read_settings_items(value, parse_official_website);
}

std::vector<InviteUrl> parse_invite_urls(const json::Value* value) {
  return read_settings_items(value, parse_invite_url);
}

std::optional<CustomHeader> parse_custom_header(const json::Value& item) {
  if (!item.is_object()) return std::nullopt;
  CustomHeader header{.key = json_get_string(item, "key"),
                      .scope = non_empty_text_or(item, "scope", "all"),
                      .value = json_get_string(item, "value")};
  // The explicit empty-key test and header_fits_http both reject the item; a failed check drops
  // only this header.
  if (header.key.empty() || !header_fits_http(header)) return std::nullopt;
  return header;
}

std::vector<CustomHeader> headers_to_custom_headers(const json::Value* value) {
  std::vector<CustomHeader> out;
  if (value == nullptr || !value->is_object()) return out;
  for (const auto& [key, item] : value->items()) {
    // Only the blank test trims the key: the header keeps the key exactly as written. Values that
    // are not texts are skipped.
    if (!item.is_string() || unicode::trim(key).empty()) continue;
    // Headers written as an object carry no scope member, so each one is given "subscription".
    CustomHeader header{.key = key, .scope = "subscription", .value = item.get<std::string>()};
    if (header_fits_http(header)) out.push_back(std::move(header));
  }
  return out;
}

std::optional<ExtraSubscriptionSource> parse_extra_subscription_source(const json::Value& item) {
  if (!item.is_object()) return std::nullopt;
  ExtraSubscriptionSource source{.id = json_get_string(item, "id"),
                                 .name = json_get_string(item, "name"),
                                 .url = json_get_string(item, "url")};
  // Without a URL the source is rejected before any other member is read.
  if (source.url.empty()) return std::nullopt;
  for (const std::string& platform : json_get_string_array(item, "platforms")) {
    source.platforms.push_back(unicode::to_lowercase(platform));
  }
  source.user_scope = json_get_string(item, "userScope");
  source.emails = json_get_string_array(item, "emails");
  // Plan IDs come from parse_user_scope applied to the whole item, not to a single member.
  source.plan_ids = parse_user_scope(item);
  source.name_prefix = json_get_string(item, "namePrefix");
  // Headers here use the object form (key to value), not the list form that parse_custom_header
  // reads.
  source.headers = headers_to_custom_headers(json::member(item, "headers"));
  source.params = json_get_string_array(item, "params");
  source.max_nodes = json_get_u64(item, "maxNodes");
  source.enabled = json_get_bool(item, "enabled", true);
  source.required = json_get_bool(item, "required", false);
  return source;
}

std::optional<Notice> parse_notice(const json::Value& item) {
  // No member is required, so any object gives a notice, even one with an empty title and content.
  // show defaults to on and popup to off.
  if (!item.is_object()) return std::nullopt;
  return Notice{.title = read_localized_text(json::member(item, "title")).value_or(""),
                .content = read_localized_text(json::member(item, "content")).value_or(""),
                .popup = json_get_bool(item, "popup", false),
                .show = json_get_bool(item, "show", true),
                .created_at = json_get_i64(item, "createdAt")};
}

PreProxySection parse_pre_proxy_section(const json::Value* value) {
  PreProxySection section;
  if (value == nullptr || !value->is_object()) return section;
  section.nodes = read_settings_items(json::member(*value, "nodes"),
                                      [](const json::Value& node) -> std::optional<std::string> {
                                        if (!node.is_object()) return std::nullopt;
                                        return json::dump(node);
                                      });
  // enabled and forced use the lenient boolean reader rather than json_get_bool. Both stay off
  // when the section is not an object.
  section.enabled = json_get_lenient_bool(*value, "enabled");
  section.forced = json_get_lenient_bool(*value, "forced");
  return section;
}

std::optional<ClashRulesSource> parse_clash_rules_source(const json::Value& item) {
  if (!item.is_object()) return std::nullopt;
  ClashRulesSource source{.url = json_get_string(item, "url")};
  if (source.url.empty()) return std::nullopt;
  // Any mode other than a trimmed "replace" becomes "merge", and any priority other than "low"
  // becomes "high". Only the two words of each field can reach the record.
  source.mode = trimmed_word_is(item, "mode", "merge", "replace") ? "replace" : "merge";
  source.priority = trimmed_word_is(item, "priority", "high", "low") ? "low" : "high";
  source.name = json_get_string(item, "name");
  return source;
}

}  // namespace quelt
