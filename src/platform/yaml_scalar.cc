/*
 * Types plain scalars by the YAML core schema. resolve_plain turns away at once any text whose
 * first byte cannot begin a null, bool or number. Otherwise it tries the null, bool, integer and
 * float forms in that order, and whatever matches none stays a String. Decimal integers too large
 * for 64 bits become floats through the same decimal parser that float_form uses. That parser
 * falls back to strtod_l in the C locale when std::from_chars refuses the text.
 */
#include "platform/yaml_scalar.h"

#include <locale.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <string>
#include <system_error>

namespace quelt::yaml {
namespace {

bool is_octal(char c) { return c >= '0' && c <= '7'; }

bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

template <class Pred>
bool all_of(std::string_view s, Pred pred) {
  // std::all_of is true on an empty range, so emptiness is rejected here; this keeps "0x", "0o"
  // and a lone "-" from matching a digit form.
  return !s.empty() && std::all_of(s.begin(), s.end(), pred);
}

Resolved float_value(double d) {
  Resolved r;
  r.type = Resolved::Type::Float;
  r.float_value = d;
  return r;
}

// Decimal float text that std::from_chars refuses as out of range; strtod
// gives the saturated value (infinity or zero). The C locale keeps "." the
// decimal point whatever the process locale is.
double parse_out_of_range(std::string_view s) {
  // Built once on first use and shared by every later call; strtod_l then reads "." as the decimal
  // point even if the process locale uses ",".
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  // strtod_l needs a NUL-terminated string, which a string_view does not promise.
  const std::string copy(s);
  return strtod_l(copy.c_str(), nullptr, c_locale);
}

double parse_decimal_float(std::string_view s) {
  // std::from_chars accepts a leading '-' but not '+', so the '+' is dropped here.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double d = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  // Out-of-range text such as "1e400" goes to strtod_l, which saturates it to infinity; text that
  // from_chars stops reading before its end goes there as well.
  if (ec == std::errc::result_out_of_range || end != s.data() + s.size()) {
    return parse_out_of_range(s);
  }
  return d;
}

// Whether a plain scalar starting with c may be a null, bool or number;
// most text (names, hosts, rules) starts otherwise and is a string at once.
bool may_start_typed(char c) {
  // Digits, signs and '.' cover numbers and the .inf/.nan forms; '~', n/N, t/T and f/F cover the
  // null and bool words.
  return is_digit(c) || std::string_view("+-.~nNtTfF").find(c) != std::string_view::npos;
}

}  // namespace

unicode::Utf8Char utf8_char(std::string_view s, std::size_t i) {
  // When decoding fails, a default-constructed Utf8Char is returned.
  return unicode::decode_utf8_at(s, i).value_or(unicode::Utf8Char{});
}

bool is_null_form(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

std::optional<bool> bool_form(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

std::optional<Resolved> int_form(std::string_view s) {
  Resolved r;
  auto unsigned_in_base = [&r](std::string_view digits, int base) {
    const auto [end, ec] =
        std::from_chars(digits.data(), digits.data() + digits.size(), r.unsigned_value, base);
    r.type = (ec == std::errc{} && end == digits.data() + digits.size()) ? Resolved::Type::Unsigned
                                                                         : Resolved::Type::String;
    return r;
  };
  // An octal or hex value that does not fit 64 bits comes back as a String result, not as nullopt.
  if (s.size() > 2 && s.starts_with("0o") && all_of(s.substr(2), is_octal)) {
    return unsigned_in_base(s.substr(2), 8);
  }
  if (s.size() > 2 && s.starts_with("0x") && all_of(s.substr(2), is_hex)) {
    return unsigned_in_base(s.substr(2), 16);
  }
  const bool signed_text = !s.empty() && (s.front() == '-' || s.front() == '+');
  const std::string_view digits = signed_text ? s.substr(1) : s;
  // all_of rejects empty digits, so past this point s is non-empty and s.front() is safe.
  if (!all_of(digits, is_digit)) return std::nullopt;
  if (s.front() == '-') {
    // The sign stays in the text so that from_chars can read the full int64 range, down to its
    // minimum.
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), r.signed_value);
    if (ec == std::errc{} && end == s.data() + s.size()) {
      // "-0" is zero, and zero is read unsigned like every non-negative value.
      if (r.signed_value == 0) {
        r.unsigned_value = 0;
        r.type = Resolved::Type::Unsigned;
      } else {
        r.type = Resolved::Type::Signed;
      }
      return r;
    }
    // Below the int64 range, for example "-9223372036854775809", the value becomes a float.
    return float_value(parse_decimal_float(s));
  }
  const auto [end, ec] =
      std::from_chars(digits.data(), digits.data() + digits.size(), r.unsigned_value);
  if (ec == std::errc{} && end == digits.data() + digits.size()) {
    r.type = Resolved::Type::Unsigned;
    return r;
  }
  // "18446744073709551616" (2^64) overflows uint64, so it resolves to the Float
  // 1.8446744073709552e19.
  return float_value(parse_decimal_float(s));
}

std::optional<Resolved> float_form(std::string_view s) {
  if (s == ".nan" || s == ".NaN" || s == ".NAN") {
    return float_value(std::numeric_limits<double>::quiet_NaN());
  }
  std::string_view rest = s;
  bool negative = false;
  if (!rest.empty() && (rest.front() == '-' || rest.front() == '+')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  if (rest == ".inf" || rest == ".Inf" || rest == ".INF") {
    const double inf = std::numeric_limits<double>::infinity();
    return float_value(negative ? -inf : inf);
  }
  // (\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t start = i;
    while (i < rest.size() && is_digit(rest[i])) ++i;
    return i - start;
  };
  // Tracing "+1.5e-3": the sign is stripped, leaving rest "1.5e-3". Digits "1" are read, then ".",
  // then "5", then "e" and "-", then "3", and i reaches the end. A lone "." or text like "e3"
  // fails because a digit run is empty.
  if (i < rest.size() && rest[i] == '.') {
    ++i;
    if (digits() == 0) return std::nullopt;
  } else {
    if (digits() == 0) return std::nullopt;
    if (i < rest.size() && rest[i] == '.') {
      ++i;
      digits();
    }
  }
  if (i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
    ++i;
    if (i < rest.size() && (rest[i] == '-' || rest[i] == '+')) ++i;
    if (digits() == 0) return std::nullopt;
  }
  if (i != rest.size()) return std::nullopt;
  // s still carries its sign here, and parse_decimal_float strips a '+'.
  return float_value(parse_decimal_float(s));
}

Resolved resolve_plain(std::string_view s) {
  Resolved r;
  // The empty string skips this test and falls through to is_null_form, so it resolves as Null.
  if (!s.empty() && !may_start_typed(s.front())) return r;
  if (is_null_form(s)) {
    r.type = Resolved::Type::Null;
    return r;
  }
  if (const std::optional<bool> b = bool_form(s)) {
    r.type = Resolved::Type::Bool;
    r.boolean = *b;
    return r;
  }
  if (std::optional<Resolved> i = int_form(s)) return *i;
  if (std::optional<Resolved> f = float_form(s)) return *f;
  // Text such as "nope" passes the first-byte test but matches no form, so it stays a String.
  return r;
}

}  // namespace quelt::yaml
