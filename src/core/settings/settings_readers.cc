/*
 * Implements the value readers declared in settings_readers.h. Each looks one member up through
 * json::member, checks its JSON type, and returns a default instead of failing. Private helpers
 * parse decimal texts with explicit overflow checks, so integers written as text keep the same
 * signed 64-bit range as JSON integers. read_localized_text is the only reader that consults the
 * panel's UI locale and supported-locale filter. The remaining helpers normalize mail suffixes,
 * split parameter texts, and shorten or redact values before they reach the log.
 */
#include "core/settings/settings_readers.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "foundation/redact.h"
#include "panel/ui_locale.h"
#include "platform/ascii_text.h"
#include "platform/json.h"
#include "platform/unicode.h"
#include "platform/url.h"

namespace quelt {
namespace {

// Cap on json_key_sample's output; an object with 20 or fewer keys is returned whole.
constexpr std::size_t kKeySampleSize = 20;
// The largest signed 64-bit value as unsigned, so unsigned JSON integers and parsed magnitudes can
// be range-checked before conversion without overflow.
constexpr std::uint64_t kMaxSigned =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// The UI locale tag -> its key in a localized object; zh_CN for any other.
std::string_view preferred_locale_key(const std::optional<std::string>& locale) {
  // Built once on first call; std::less<> lets find take the tag without building a string. Tags
  // must match exactly, so "en-GB" or "zh-cn" falls through to zh_CN.
  static const std::map<std::string, std::string_view, std::less<>> kKeys = {
      {"zh-CN", "zh_CN"}, {"zh-TW", "zh_TW"}, {"en-US", "en"}, {"ja-JP", "ja"}, {"ko-KR", "ko"},
      {"vi-VN", "vi"},    {"ru-RU", "ru"},    {"fa-IR", "fa"}, {"ar-SA", "ar"}};
  if (!locale) return "zh_CN";
  const auto found = kKeys.find(*locale);
  return found == kKeys.end() ? std::string_view("zh_CN") : found->second;
}

// Decimal digits only, fitting 64 unsigned bits.
std::optional<std::uint64_t> parse_decimal_u64(std::string_view digits) {
  // An empty text is rejected rather than read as 0, so a bare "+" or "-" also fails in the
  // callers.
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (!ascii::is_digit(c)) return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Overflow test before multiplying: value*10+digit fits only when value <= (max-digit)/10. For
    // digit 6, (max-6)/10 = 1844674407370955160, so "18446744073709551616" is rejected at its last
    // digit, while a final 5 is accepted and gives the maximum.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Trims, drops one leading "+", and turns any failure (a "-", inner blanks, letters, overflow)
// into 0 without signalling it.
std::uint64_t u64_of_text(std::string_view raw) {
  std::string_view text = unicode::trim(raw);
  if (text.starts_with('+')) text.remove_prefix(1);
  return parse_decimal_u64(text).value_or(0);
}

std::uint64_t u64_of_float(double value) {
  // NaN and every value at or below zero give 0; a fraction like 3.9 truncates to 3 in the final
  // cast.
  if (std::isnan(value) || value <= 0) return 0;
  // Casting 2^64 or more to uint64 is undefined behaviour, so such values saturate to the maximum
  // instead.
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

// A trimmed signed decimal text with an optional sign.
std::optional<std::int64_t> i64_of_text(std::string_view raw) {
  std::string_view text = unicode::trim(raw);
  bool negative = false;
  if (text.starts_with('+') || text.starts_with('-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  const auto magnitude = parse_decimal_u64(text);
  if (!magnitude) return std::nullopt;
  if (negative) {
    // The negative range reaches one step further than the positive one. Magnitude
    // 9223372036854775808 maps straight to INT64_MIN, because negating it as a signed value would
    // overflow. Anything larger is rejected.
    if (*magnitude > kMaxSigned + 1) return std::nullopt;
    return *magnitude == kMaxSigned + 1 ? std::numeric_limits<std::int64_t>::min()
                                        : -static_cast<std::int64_t>(*magnitude);
  }
  // Positive magnitudes above INT64_MAX are rejected rather than wrapped.
  if (*magnitude > kMaxSigned) return std::nullopt;
  return static_cast<std::int64_t>(*magnitude);
}

}  // namespace

std::string json_get_string(const SettingsValue& object, std::string_view key) {
  const SettingsValue* v = json::member(object, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

std::string json_get_string_or(const SettingsValue& object, std::string_view key,
                               std::string fallback) {
  const SettingsValue* v = json::member(object, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::move(fallback);
}

bool json_get_bool(const SettingsValue& object, std::string_view key, bool fallback) {
  const SettingsValue* v = json::member(object, key);
  return v != nullptr && v->is_boolean() ? v->get<bool>() : fallback;
}

bool json_get_lenient_bool(const SettingsValue& object, std::string_view key) {
  const SettingsValue* v = json::member(object, key);
  if (v == nullptr) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_string()) {
    const auto& text = v->get_ref<const std::string&>();
    // Only "1" and a case-insensitive "true" count; "yes", "0" or " true" with a blank read false.
    // The size check limits iequals to exactly four characters.
    return text == "1" || (text.size() == 4 && ascii::iequals(text, "true"));
  }
  if (v->is_number_unsigned()) {
    const auto n = v->get<std::uint64_t>();
    // Unsigned integers above INT64_MAX read false, keeping to the signed range.
    return n > 0 && n <= kMaxSigned;
  }
  // Signed integers count only when positive; floats such as 1.0 are not integers here and reach
  // the final false.
  if (v->is_number_integer()) return v->get<std::int64_t>() > 0;
  return false;
}

std::int64_t json_get_i64(const SettingsValue& object, std::string_view key) {
  const SettingsValue* v = json::member(object, key);
  if (v == nullptr) return 0;
  if (v->is_number_unsigned()) {
    const auto n = v->get<std::uint64_t>();
    // Values beyond INT64_MAX give 0 rather than a wrapped negative number.
    return n <= kMaxSigned ? static_cast<std::int64_t>(n) : 0;
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return 0;
}

double json_get_f64(const SettingsValue& object, std::string_view key) {
  const SettingsValue* v = json::member(object, key);
  return v != nullptr && v->is_number() ? v->get<double>() : 0.0;
}

// Only the low 32 bits survive the final cast, so 4294967301 (2^32+5) reads as 5. Negative
// integers match no branch and stay 0.
std::uint32_t json_get_u64(const SettingsValue& object, std::string_view key) {
  const SettingsValue* v = json::member(object, key);
  std::uint64_t wide = 0;
  if (v == nullptr) {
    wide = 0;
  } else if (v->is_number_unsigned()) {
    wide = v->get<std::uint64_t>();
  } else if (v->is_number_float()) {
    wide = u64_of_float(v->get<double>());
  } else if (v->is_string()) {
    wide = u64_of_text(v->get_ref<const std::string&>());
  }
  return static_cast<std::uint32_t>(wide);
}

std::vector<std::string> json_get_string_array(const SettingsValue& object, std::string_view key) {
  std::vector<std::string> out;
  const SettingsValue* v = json::member(object, key);
  if (v == nullptr || !v->is_array()) return out;
  for (const auto& item : *v) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

std::vector<std::string> json_get_text_list(const SettingsValue& object, std::string_view key) {
  std::vector<std::string> out = json_get_string_array(object, key);
  // Only exactly-empty texts are dropped; a text made of blanks is kept.
  std::erase_if(out, [](const std::string& text) { return text.empty(); });
  return out;
}

std::vector<std::int64_t> parse_user_scope(const SettingsValue& object) {
  std::vector<std::int64_t> ids;
  const SettingsValue* v = json::member(object, "planIds");
  if (v == nullptr || !v->is_array()) return ids;
  for (const auto& item : *v) {
    // Unsigned JSON integers must be positive and fit int64. Negative JSON integers and floats
    // match neither branch and are skipped. Texts may carry a sign but must still end up above 0.
    if (item.is_number_unsigned()) {
      const auto n = item.get<std::uint64_t>();
      if (n > 0 && n <= kMaxSigned) ids.push_back(static_cast<std::int64_t>(n));
    } else if (item.is_string()) {
      const auto n = i64_of_text(item.get_ref<const std::string&>());
      if (n && *n > 0) ids.push_back(*n);
    }
  }
  return ids;
}

std::optional<std::string> read_localized_text(const SettingsValue* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_string()) return value->get<std::string>();
  if (!value->is_object()) return std::nullopt;
  std::map<std::string, std::string> texts;
  for (const auto& [key, item] : value->items()) {
    if (item.is_string()) texts.emplace(key, item.get<std::string>());
  }
  // Only keys the panel treats as supported locales take part; members with non-text values were
  // already left out above.
  const auto usable = panel::filter_supported_locales(texts);
  const std::string_view preferred = preferred_locale_key(panel::current_ui_locale());
  // Tried in order: the UI locale's key, then en, then zh_CN. An entry lookup_non_empty does not
  // accept falls through to the next key.
  for (const std::string_view key :
       {preferred, std::string_view("en"), std::string_view("zh_CN")}) {
    if (auto text = panel::lookup_non_empty(usable, key)) return text;
  }
  // Last resort: the usable entry with the smallest key.
  if (!usable.empty()) return usable.begin()->second;
  return std::nullopt;
}

RemoteSourceRef parse_remote_source_ref(const SettingsValue* value) {
  // A text or any other non-object yields the empty reference; missing or mistyped members default
  // to "" and false.
  if (value == nullptr || !value->is_object()) return {};
  return RemoteSourceRef{.url = json_get_string(*value, "url"),
                         .dns = json_get_string(*value, "dns"),
                         .encrypted = json_get_bool(*value, "encrypted", false)};
}

std::vector<std::string> normalize_email_suffixes(const std::vector<std::string>& suffixes) {
  std::vector<std::string> out;
  for (const std::string& raw : suffixes) {
    // Trim, strip every leading "@", then trim again, so " @ Example.org" becomes "Example.org"
    // before lower-casing.
    std::string_view text = unicode::trim(raw);
    while (text.starts_with('@')) text.remove_prefix(1);
    text = unicode::trim(text);
    if (text.empty()) continue;
    std::string lower = unicode::to_lowercase(text);
    // Duplicates are compared after lower-casing, so "A.com" and "a.com" collapse into the first
    // one seen.
    if (std::find(out.begin(), out.end(), lower) == out.end()) out.push_back(std::move(lower));
  }
  return out;
}

std::optional<std::vector<std::string>> json_key_sample(const SettingsValue& value) {
  if (!value.is_object()) return std::nullopt;
  std::vector<std::string> keys;
  for (const auto& [key, item] : value.items()) {
    // Checked before pushing, so at most kKeySampleSize keys are collected.
    if (keys.size() == kKeySampleSize) break;
    keys.push_back(key);
  }
  return keys;
}

std::vector<std::string> split_param_pairs(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The loop runs while start <= size, so the piece after the last "&" (or a whole text with no
  // "&") is still visited; start = size+1 ends it. For "a=1& b=2 &c" the pieces are "a=1", "b=2"
  // and "c", and "c" is dropped for lacking "=".
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('&', start), text.size());
    const std::string_view piece = unicode::trim(text.substr(start, end - start));
    if (piece.find('=') != std::string_view::npos) out.emplace_back(piece);
    start = end + 1;
  }
  return out;
}

std::vector<std::string> redacted_text_items(const SettingsValue& array) {
  std::vector<std::string> out;
  if (!array.is_array()) return out;
  for (const auto& item : array) {
    if (item.is_string()) out.push_back(redact_sensitive(item.get_ref<const std::string&>()).str());
  }
  return out;
}

std::string head_for_log(std::string_view text, std::size_t limit) {
  // The suffix's byte count comes from the unredacted text, so it reports original bytes even when
  // redaction changes the head's length. A 300-byte text cut at 256 gets "...<+44b>".
  std::string head = redacted_document_head(text, limit);
  const std::size_t kept = truncate_to_char_boundary(text, limit).size();
  if (kept < text.size()) head += fmt::format("...<+{}b>", text.size() - kept);
  return head;
}

bool is_fetchable_url(std::string_view url) {
  if (url.empty()) return false;
  // The first pass rejects ASCII controls, the space and DEL byte by byte, before any decoding.
  for (const char c : url) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f) return false;
  }
  for (std::size_t i = 0; i < url.size();) {
    const auto ch = unicode::decode_utf8_at(url, i);
    if (!ch) return false;
    // The second pass decodes UTF-8 and fails on malformed sequences, Unicode blanks such as
    // U+00A0, and the C1 controls U+0080 to U+009F.
    if (unicode::is_whitespace(ch->cp) || (ch->cp >= 0x80 && ch->cp <= 0x9f)) return false;
    i += ch->len;
  }
  // The scheme must equal "http" or "https" as split_url returns it, and the host must be
  // non-empty.
  const auto parts = url::split_url(url);
  return parts.has_value() && (parts->scheme == "http" || parts->scheme == "https") &&
         !parts->host.empty();
}

}  // namespace quelt
