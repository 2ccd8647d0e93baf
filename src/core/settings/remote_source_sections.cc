/*
 * Reads the settings sections whose value either holds its content inline or points to a document
 * of its own. classify_section sorts a value into Empty, Remote or Inline, and each public reader
 * branches on that result. Remote yields a record that holds only the RemoteSourceRef, Inline goes
 * through the item readers, and Empty gives nothing or an empty section. Most texts read here are
 * trimmed, and campus addresses must also pass the IP check.
 */
#include "core/settings/remote_source_sections.h"

#include <algorithm>

#include "config/ip_text.h"
#include "core/settings/settings_readers.h"
#include "platform/ascii_text.h"
#include "platform/json.h"
#include "platform/unicode.h"

namespace quelt {
namespace {

// Where a section value points to its own document, or why it has no
// content of its own.
struct SectionForm {
  // Empty means nothing usable, Remote means the content lives elsewhere and source says where,
  // and Inline means the value itself is the content.
  enum class Kind { Empty, Remote, Inline };
  Kind kind = Kind::Empty;
  RemoteSourceRef source{};
};

SectionForm classify_section(const SettingsValue* value) {
  // A missing key, null, true or false, or a number all count as no section at all.
  if (value == nullptr || value->is_null() || value->is_boolean() || value->is_number()) return {};
  if (value->is_string()) {
    const auto& text = value->get_ref<const std::string&>();
    if (text.empty()) return {};
    // A non-empty text becomes the URL verbatim and untrimmed, with dns empty and encrypted off.
    return {SectionForm::Kind::Remote, RemoteSourceRef{.url = text}};
  }
  if (value->is_object()) {
    // A "source" member takes precedence: {"source": {...}, "url": "..."} is read from the nested
    // object, and the outer url is ignored.
    if (const auto* source = json::member(*value, "source")) {
      return {SectionForm::Kind::Remote, parse_remote_source_ref(source)};
    }
    // The keys only need to exist, so {"url": null} still counts as Remote. Arrays and other
    // objects fall through to Inline.
    if (value->contains("url") || value->contains("dns")) {
      return {SectionForm::Kind::Remote, parse_remote_source_ref(value)};
    }
  }
  return {SectionForm::Kind::Inline, {}};
}

std::optional<QuickLink> parse_quick_link(const SettingsValue& item) {
  if (!item.is_object()) return std::nullopt;
  QuickLink link{.name = json_get_string(item, "name"), .url = json_get_string(item, "url")};
  // A link needs a name or a URL, and either one alone is enough.
  if (link.name.empty() && link.url.empty()) return std::nullopt;
  link.icon_dark = json_get_string(item, "iconDark");
  link.icon_light = json_get_string(item, "iconLight");
  link.icon_svg_dark = json_get_string(item, "iconSvgDark");
  link.icon_svg_light = json_get_string(item, "iconSvgLight");
  link.builtin = json_get_bool(item, "builtin", false);
  return link;
}

std::map<std::string, std::string> trimmed_texts_of(const SettingsValue* object) {
  std::map<std::string, std::string> out;
  if (object == nullptr || !object->is_object()) return out;
  for (const auto& [key, item] : object->items()) {
    if (!item.is_string()) continue;
    const std::string_view text = unicode::trim(item.get_ref<const std::string&>());
    if (!text.empty()) out.emplace(key, std::string(text));
  }
  return out;
}

std::map<std::string, std::string> download_addresses(const SettingsValue* object) {
  std::map<std::string, std::string> out;
  if (object == nullptr || !object->is_object()) return out;
  for (const auto& [key, item] : object->items()) {
    const SettingsValue* address = &item;
    // A download may be given as a text or as an object with a "url" text; anything else is
    // skipped, and texts that trim to nothing are dropped.
    if (item.is_object()) address = json::member(item, "url");
    if (address == nullptr || !address->is_string()) continue;
    const std::string_view text = unicode::trim(address->get_ref<const std::string&>());
    if (!text.empty()) out.emplace(key, std::string(text));
  }
  return out;
}

std::optional<UpdateInfo> inline_update_info(const SettingsValue& object) {
  if (!object.is_object()) return std::nullopt;
  UpdateInfo info;
  info.latest_version = json_get_string(object, "latestVersion");
  info.feeds = trimmed_texts_of(json::member(object, "feeds"));
  // With neither a version nor a feed there is no update info, even when other members are set.
  if (info.latest_version.empty() && info.feeds.empty()) return std::nullopt;
  info.release_notes = read_localized_text(json::member(object, "releaseNotes")).value_or("");
  info.is_mandatory = json_get_bool(object, "isMandatory", false);
  info.auto_popup = json_get_bool(object, "autoPopup", true);
  info.downloads = download_addresses(json::member(object, "downloads"));
  if (const auto* open = json::member(object, "downloadOpenInBrowser"); open && open->is_object()) {
    for (const auto& [key, item] : open->items()) {
      // Only true booleans make an entry, so the map never holds false.
      if (item.is_boolean() && item.get<bool>()) info.download_open_in_browser.emplace(key, true);
    }
  }
  return info;
}

// Host names of the engine's hosts table: letters, digits, "-", "." and "*".
bool is_campus_domain(std::string_view domain) {
  // Example: "*.campus.example" passes, "a_b.edu" fails on "_", and an empty domain fails.
  return !domain.empty() && std::all_of(domain.begin(), domain.end(), [](char c) {
    return ascii::is_alnum(c) || c == '-' || c == '.' || c == '*';
  });
}

void push_unique_address(std::vector<std::string>& list, const SettingsValue& value) {
  if (!value.is_string()) return;
  const std::string_view text = unicode::trim(value.get_ref<const std::string&>());
  // Addresses are trimmed and must pass config::is_ip_address. Repeats are dropped, so the list
  // keeps the order in which addresses were first seen.
  if (text.empty() || !config::is_ip_address(text)) return;
  if (std::find(list.begin(), list.end(), text) == list.end()) list.emplace_back(text);
}

std::optional<CampusMapping> parse_campus_mapping(const SettingsValue& item) {
  if (!item.is_object()) return std::nullopt;
  const std::string domain(unicode::trim(json_get_string(item, "domain")));
  std::vector<std::string> ips;
  if (const auto* targets = json::member(item, "targets")) {
    if (targets->is_array()) {
      for (const auto& element : *targets) push_unique_address(ips, element);
    }
  } else if (const auto* listed = json::member(item, "ips"); listed && listed->is_array()) {
    for (const auto& element : *listed) push_unique_address(ips, element);
  }
  if (const auto* one = json::member(item, "ip")) push_unique_address(ips, *one);
  // The domain is checked after the addresses are gathered. A bad domain or no valid address drops
  // the mapping.
  if (!is_campus_domain(domain) || ips.empty()) return std::nullopt;
  CampusMapping mapping{.domain = domain, .ip = ips.front(), .ips = std::move(ips)};
  return mapping;
}

}  // namespace

QuickLinksSection parse_quick_links_section(const SettingsValue* value) {
  const SectionForm form = classify_section(value);
  QuickLinksSection section{.source = form.source};
  // The source is copied in every case, and an Inline form implies value is non-null. Only an
  // inline array yields items, so an inline object gives an empty list.
  if (form.kind != SectionForm::Kind::Inline || !value->is_array()) return section;
  for (const auto& item : *value) {
    if (auto link = parse_quick_link(item)) section.items.push_back(std::move(*link));
  }
  return section;
}

std::optional<UpdateInfo> parse_update_info(const SettingsValue* value) {
  const SectionForm form = classify_section(value);
  switch (form.kind) {
    case SectionForm::Kind::Empty:
      return std::nullopt;
    case SectionForm::Kind::Remote:
      // A remote update section carries only its source, and every other field stays at its
      // default.
      return UpdateInfo{.source = form.source};
    case SectionForm::Kind::Inline:
      break;
  }
  return inline_update_info(*value);
}

std::optional<CampusNetworkSection> parse_campus_network_section(const SettingsValue* value) {
  const SectionForm form = classify_section(value);
  switch (form.kind) {
    case SectionForm::Kind::Empty:
      return std::nullopt;
    case SectionForm::Kind::Remote:
      return CampusNetworkSection{.source = form.source};
    case SectionForm::Kind::Inline:
      break;
  }
  // An inline value that is not an array gives no section, and neither does an array whose
  // mappings are all rejected.
  if (!value->is_array()) return std::nullopt;
  CampusNetworkSection section;
  for (const auto& item : *value) {
    if (auto mapping = parse_campus_mapping(item)) section.mappings.push_back(std::move(*mapping));
  }
  if (section.mappings.empty()) return std::nullopt;
  return section;
}

}  // namespace quelt
