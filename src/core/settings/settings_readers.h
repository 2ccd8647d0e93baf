#pragma once
// The small value readers every section reader of the operator's app
// settings document goes through. The document is read by hand, key by key:
// a missing key, or a value of another JSON type than the one expected,
// yields the key's default; texts are taken verbatim unless a reader says it
// trims. None of them fails, and none logs.
//
// Where a reader takes an object, a value of any other JSON type behaves as
// an object without members. JSON objects are visited in ascending byte
// order of their keys (json::Value keeps them so).
//
// Pure and thread-safe, apart from read_localized_text, which reads the
// panel UI locale under its lock.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/settings/remote_source_ref.h"

namespace quelt {

using SettingsValue = nlohmann::json;

// The member's text verbatim; "" when absent or not a text.
[[nodiscard]] std::string json_get_string(const SettingsValue& object, std::string_view key);
// The member's text verbatim; `fallback` when absent or not a text.
[[nodiscard]] std::string json_get_string_or(const SettingsValue& object, std::string_view key,
                                             std::string fallback);
// The member when it is a JSON boolean; `fallback` otherwise.
[[nodiscard]] bool json_get_bool(const SettingsValue& object, std::string_view key, bool fallback);
// True for JSON true, the text "1", a four-character text equal to "true"
// in any ASCII case, or an integer in the signed 64-bit range above 0.
[[nodiscard]] bool json_get_lenient_bool(const SettingsValue& object, std::string_view key);
// An integer in the signed 64-bit range; 0 for anything else.
[[nodiscard]] std::int64_t json_get_i64(const SettingsValue& object, std::string_view key);
// Any number as a double; 0.0 for anything else.
[[nodiscard]] double json_get_f64(const SettingsValue& object, std::string_view key);
// A count read through 64 bits and narrowed to its low 32: unsigned
// integers as they are, floats truncated (saturating at 2^64-1, negative
// and NaN 0), decimal texts with one optional "+" after trimming; 0 for
// negative integers, bad texts and every other type.
[[nodiscard]] std::uint32_t json_get_u64(const SettingsValue& object, std::string_view key);
// The text elements of an array member, verbatim and in order (empty texts
// kept); [] when the member is not an array.
[[nodiscard]] std::vector<std::string> json_get_string_array(const SettingsValue& object,
                                                             std::string_view key);
// As json_get_string_array, without the empty texts.
[[nodiscard]] std::vector<std::string> json_get_text_list(const SettingsValue& object,
                                                          std::string_view key);

// The positive plan ids of the member `planIds`: integers, and trimmed
// signed decimal texts, greater than 0 and within the signed 64-bit range;
// array order, duplicates kept.
[[nodiscard]] std::vector<std::int64_t> parse_user_scope(const SettingsValue& object);

// A text as it is (also ""), or the best text of a locale object: the one
// for the UI locale, then "en", then "zh_CN", then any other supported
// locale with a non-blank text. Nothing for no value, other types, or an
// object with no usable text. Never trimmed.
[[nodiscard]] std::optional<std::string> read_localized_text(const SettingsValue* value);

// {url, dns, encrypted} of an object; the empty reference for anything else.
[[nodiscard]] RemoteSourceRef parse_remote_source_ref(const SettingsValue* value);

// Mail domains: trimmed, leading "@"s dropped, lower-cased, blanks and
// repeats dropped, first-seen order.
[[nodiscard]] std::vector<std::string> normalize_email_suffixes(
    const std::vector<std::string>& suffixes);

// The first 20 keys of an object, in key order; nothing for other values.
[[nodiscard]] std::optional<std::vector<std::string>> json_key_sample(const SettingsValue& value);

// The pieces of a "a=1&b=2" text: split at "&", trimmed, those holding "=".
[[nodiscard]] std::vector<std::string> split_param_pairs(std::string_view text);

// The text elements of an array, each through redact_sensitive; other
// elements skipped.
[[nodiscard]] std::vector<std::string> redacted_text_items(const SettingsValue& array);

// A log-safe head of a document text: the first `limit` bytes (whole UTF-8
// characters) followed by "...<+{n}b>" with the bytes left out, or the whole
// text when it is short enough; credential fields, URLs and e-mail
// addresses redacted (also a value the cut leaves short).
[[nodiscard]] std::string head_for_log(std::string_view text, std::size_t limit);

// True for an absolute http(s) URL with a host and no blank or control
// character: what the program may fetch or hand to the engine.
[[nodiscard]] bool is_fetchable_url(std::string_view url);

}  // namespace quelt
