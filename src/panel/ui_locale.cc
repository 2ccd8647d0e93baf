/*
 * Keeps one process-wide UI locale tag in a static cell. set_ui_locale writes it under the
 * exclusive lock and current_ui_locale reads it under the shared lock. Two pure helpers filter
 * operator text maps against a fixed key list.
 */
#include "panel/ui_locale.h"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "platform/log.h"
#include "platform/unicode.h"

namespace quelt::panel {
namespace {

constexpr std::string_view kTarget = "proxy_panel::client";

struct LocaleCell {
  std::shared_mutex mu;
  std::optional<std::string> tag;  // guarded by mu
};

LocaleCell& locale_cell() {
  // A function-local static is created on the first call, with thread-safe initialization
  // guaranteed by the language, and lives until the process exits.
  static LocaleCell cell;
  return cell;
}

// Matching is exact and case-sensitive, so "zh-CN" or "EN" give none and clear the stored tag.
std::optional<std::string> bcp47_of(std::string_view locale) {
  if (locale == "zh_CN" || locale == "zh") return "zh-CN";
  if (locale == "zh_TW" || locale == "zh_Hant") return "zh-TW";
  if (locale == "en") return "en-US";
  if (locale == "ja") return "ja-JP";
  if (locale == "ko") return "ko-KR";
  if (locale == "vi") return "vi-VN";
  if (locale == "ru") return "ru-RU";
  if (locale == "fa") return "fa-IR";
  if (locale == "ar") return "ar-SA";
  return std::nullopt;
}

bool is_blank(std::string_view text) { return unicode::trim(text).empty(); }

constexpr std::string_view kSupportedKeys[] = {"zh_CN", "zh_TW", "en", "ja", "ko",
                                               "vi",    "ru",    "fa", "ar"};

}  // namespace

void set_ui_locale(std::string_view locale) {
  // Trimming happens before mapping, so " en " stores "en-US"; the log line shows the untrimmed
  // input.
  std::optional<std::string> tag = bcp47_of(unicode::trim(locale));
  log::debug(kTarget, "[panel] UI locale 协商更新 locale=" + std::string(locale) +
                          " bcp47=" + (tag ? "Some(\"" + *tag + "\")" : std::string("None")));
  LocaleCell& cell = locale_cell();
  std::unique_lock lock(cell.mu);
  cell.tag = std::move(tag);
}

std::optional<std::string> current_ui_locale() {
  LocaleCell& cell = locale_cell();
  std::shared_lock lock(cell.mu);
  return cell.tag;
}

std::map<std::string, std::string> filter_supported_locales(
    const std::map<std::string, std::string>& texts) {
  std::map<std::string, std::string> kept;
  for (const auto& [key, text] : texts) {
    bool supported = false;
    // Keys are compared exactly against the nine entries, so "EN" or "zh-CN" are dropped even when
    // their text is non-blank.
    for (std::string_view candidate : kSupportedKeys) supported = supported || key == candidate;
    if (supported && !is_blank(text)) kept.emplace(key, text);
  }
  return kept;
}

std::optional<std::string> lookup_non_empty(const std::map<std::string, std::string>& texts,
                                            std::string_view key) {
  auto it = texts.find(std::string(key));
  // A key that holds only whitespace counts as absent; a non-blank text keeps its surrounding
  // spaces.
  if (it == texts.end() || is_blank(it->second)) return std::nullopt;
  return it->second;
}

}  // namespace quelt::panel
