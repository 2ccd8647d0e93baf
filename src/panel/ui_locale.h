#pragma once
// The panel UI locale: one process-wide language tag that every panel request
// carries in its "content-language" and "Accept-Language" headers, set by the
// core facade. Also the two helpers that pick localized texts out of
// operator settings. Thread-safe: the locale sits behind a read-write lock.

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quelt::panel {

// Maps the given text, trimmed, to a BCP 47 tag ("zh_CN" and "zh" give
// "zh-CN"; "zh_TW" and "zh_Hant" give "zh-TW"; "en", "ja", "ko", "vi", "ru",
// "fa" and "ar" give "en-US", "ja-JP", "ko-KR", "vi-VN", "ru-RU", "fa-IR",
// "ar-SA"; case-sensitive) and stores it; any other text clears the locale.
void set_ui_locale(std::string_view locale);
// The stored tag, or none.
[[nodiscard]] std::optional<std::string> current_ui_locale();

// The entries whose key is exactly "zh_CN", "zh_TW", "en", "ja", "ko", "vi",
// "ru", "fa" or "ar" and whose text is not blank, texts unchanged.
[[nodiscard]] std::map<std::string, std::string> filter_supported_locales(
    const std::map<std::string, std::string>& texts);
// The text under `key` when present and not blank, untrimmed.
[[nodiscard]] std::optional<std::string> lookup_non_empty(
    const std::map<std::string, std::string>& texts, std::string_view key);

}  // namespace quelt::panel
