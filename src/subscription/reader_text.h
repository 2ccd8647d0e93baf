#pragma once
// Small readers of loosely written subscription text: percent-decoding of
// link parts, the query map of share links, lenient Base64, and the leading
// digits of bandwidth texts such as "100 Mbps".
//
// Pure functions; none logs and none fails (an unusable value gives an
// absent result). Thread-safe.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quelt::subscription {

// The query of a share link, key to value, exactly as written: nothing is
// percent-decoded and a "+" stays a "+". Keys compare byte for byte.
using QueryMap = std::map<std::string, std::string, std::less<>>;

// What a "+" stands for: a space in form data (queries, fragments), itself
// in the user info of a URL (a Base64 key such as "YctPZ6U7xPPcU+gp3u+V/g==").
enum class PlusSign { Space, Literal };

// Percent-decoding: "%XX" (either case of hex digit) becomes its byte and
// "+" what `plus` says. A "%" that does not begin a valid escape is kept
// as a literal "%" and the characters after it are copied. When the decoded
// bytes are not UTF-8 the input comes back unchanged, never half decoded.
[[nodiscard]] std::string percent_decode_text(std::string_view text,
                                              PlusSign plus = PlusSign::Space);

// The query text of a link split at every "&"; a piece without "=" is
// passed over, otherwise its first "=" separates key (possibly empty) from
// value (possibly empty, may hold further "="). A later repeated key
// replaces the earlier value.
[[nodiscard]] QueryMap parse_query_pairs(std::string_view query);

// The value of the first of `keys` present in the query, as written, even
// when it is empty: later keys are aliases and are then not consulted.
[[nodiscard]] std::optional<std::string> query_first(const QueryMap& query,
                                                     std::initializer_list<std::string_view> keys);

// Subscription Base64: ASCII white space anywhere is dropped, then the text
// is read as standard Base64 (URL-safe characters mapped, missing padding
// added), else as unpadded URL-safe Base64. Nothing when neither decodes or
// the bytes are not UTF-8.
[[nodiscard]] std::optional<std::string> decode_base64_lenient(std::string_view text);

// The value of `key` decoded with decode_base64_lenient; nothing when the
// key is missing, its value empty, undecodable, or decoded to empty text.
[[nodiscard]] std::optional<std::string> query_b64_value(const QueryMap& query,
                                                         std::string_view key);

// The ASCII digits at the start of the text as a 32-bit number: "100 Mbps"
// gives 100, "1.5 Gbps" gives 1. Nothing when the text does not start with a
// digit or the number exceeds 4294967295.
[[nodiscard]] std::optional<std::uint32_t> leading_digits_u32(std::string_view text);

// A whole text of decimal digits with one optional leading "+" (no blanks,
// no "-") that fits the type; nothing otherwise. Port and count fields of
// links and documents are read with these.
[[nodiscard]] std::optional<std::uint16_t> parse_decimal_u16(std::string_view text);
[[nodiscard]] std::optional<std::uint32_t> parse_decimal_u32(std::string_view text);

}  // namespace quelt::subscription
