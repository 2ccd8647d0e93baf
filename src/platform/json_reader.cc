/*
 * Parses JSON text on demand and replays buffered JSON trees, both behind one pull-style Source
 * interface, so the typed readers at the end work the same over either. TextSource tokenizes a
 * string through the nested Parser class. Members and Elements hand a visitor one key or element
 * at a time, each as the same TextSource at its shared index_, so a visitor must read each value
 * fully before asking for the next. ContentSource serves an already-built Content tree through the
 * same calls. Syntax errors get a line and column at the failing byte, while data errors stay
 * unpositioned until locate stamps the current index on them; map and seq bound nesting through
 * remaining_depth_.
 */
#include "platform/json_reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <system_error>

#include "platform/unicode.h"

namespace quelt::json {
namespace {

// serde_json's syntax error codes; their texts are what users and our log
// lines see.
enum class Code {
  EofWhileParsingList,
  EofWhileParsingObject,
  EofWhileParsingString,
  EofWhileParsingValue,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedSomeIdent,
  ExpectedSomeValue,
  InvalidEscape,
  InvalidNumber,
  NumberOutOfRange,
  InvalidUnicodeCodePoint,
  ControlCharacterWhileParsingString,
  KeyMustBeAString,
  LoneLeadingSurrogateInHexEscape,
  TrailingComma,
  TrailingCharacters,
  UnexpectedEndOfHexEscape,
  RecursionLimitExceeded,
};

// Maps each code to its fixed message text; the trailing empty return is reached only for a value
// outside the enumerators.
std::string_view code_text(Code code) {
  switch (code) {
    case Code::EofWhileParsingList:
      return "EOF while parsing a list";
    case Code::EofWhileParsingObject:
      return "EOF while parsing an object";
    case Code::EofWhileParsingString:
      return "EOF while parsing a string";
    case Code::EofWhileParsingValue:
      return "EOF while parsing a value";
    case Code::ExpectedColon:
      return "expected `:`";
    case Code::ExpectedListCommaOrEnd:
      return "expected `,` or `]`";
    case Code::ExpectedObjectCommaOrEnd:
      return "expected `,` or `}`";
    case Code::ExpectedSomeIdent:
      return "expected ident";
    case Code::ExpectedSomeValue:
      return "expected value";
    case Code::InvalidEscape:
      return "invalid escape";
    case Code::InvalidNumber:
      return "invalid number";
    case Code::NumberOutOfRange:
      return "number out of range";
    case Code::InvalidUnicodeCodePoint:
      return "invalid unicode code point";
    case Code::ControlCharacterWhileParsingString:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case Code::KeyMustBeAString:
      return "key must be a string";
    case Code::LoneLeadingSurrogateInHexEscape:
      return "lone leading surrogate in hex escape";
    case Code::TrailingComma:
      return "trailing comma";
    case Code::TrailingCharacters:
      return "trailing characters";
    case Code::UnexpectedEndOfHexEscape:
      return "unexpected end of hex escape";
    case Code::RecursionLimitExceeded:
      return "recursion limit exceeded";
  }
  return "";
}

// Only the four end-of-input codes become Eof, which keeps truncated input apart from every other
// syntax error.
JsonError::Kind code_kind(Code code) {
  switch (code) {
    case Code::EofWhileParsingList:
    case Code::EofWhileParsingObject:
    case Code::EofWhileParsingString:
    case Code::EofWhileParsingValue:
      return JsonError::Kind::Eof;
    default:
      return JsonError::Kind::Syntax;
  }
}

// Builds a Data-kind error with no position set; locate fills one in later when the error's line
// is still 0.
JsonError data_error(std::string message) {
  return JsonError{.kind = JsonError::Kind::Data, .message = std::move(message)};
}

// serde_json's position of a byte index: the line holding the last consumed
// byte, and that byte's column counted from 1 (0 right after a line feed).
void set_position(JsonError& error, std::string_view text, std::size_t index) {
  const std::string_view before = text.substr(0, index);
  const std::size_t newline = before.rfind('\n');
  const std::size_t line_start = newline == std::string_view::npos ? 0 : newline + 1;
  // Only line feeds before line_start are counted, so the line feed that ends the previous line
  // moves the count on exactly once.
  error.line =
      1 + static_cast<std::size_t>(std::count(before.begin(), before.begin() + line_start, '\n'));
  error.column = index - line_start;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for any byte that is not a hex digit in either case; hex4 relies on this sign to
// reject the escape.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Produces the tail of a length message, for example "1 element in map" or "3 elements in
// sequence".
std::string plural(std::size_t n, std::string_view what) {
  return n == 1 ? "1 element in " + std::string(what)
                : std::to_string(n) + " elements in " + std::string(what);
}

// All three numeric kinds collapse to Number, because peek only reports what kind of token comes
// next, not how it was stored.
Next next_of(Content::Kind kind) {
  switch (kind) {
    case Content::Kind::Null:
      return Next::Null;
    case Content::Kind::Bool:
      return Next::Bool;
    case Content::Kind::Unsigned:
    case Content::Kind::Signed:
    case Content::Kind::Float:
      return Next::Number;
    case Content::Kind::String:
      return Next::String;
    case Content::Kind::Seq:
      return Next::Seq;
    case Content::Kind::Map:
      return Next::Map;
  }
  return Next::Null;
}

// The text is copied only for strings; a Scalar's text may point into the source's scratch buffer,
// which the next string read clears and refills.
Content content_of(const Scalar& s) {
  Content c;
  c.kind = s.kind;
  c.boolean = s.boolean;
  c.unsigned_value = s.unsigned_value;
  c.signed_value = s.signed_value;
  c.float_value = s.float_value;
  if (s.kind == Content::Kind::String) c.text.assign(s.text);
  return c;
}

// Null, and any kind without a case of its own, falls through to a default-constructed Value.
Value value_of(const Scalar& s) {
  switch (s.kind) {
    case Content::Kind::Bool:
      return Value(s.boolean);
    case Content::Kind::Unsigned:
      return Value(s.unsigned_value);
    case Content::Kind::Signed:
      return Value(s.signed_value);
    case Content::Kind::Float:
      return Value(s.float_value);
    case Content::Kind::String:
      return Value(std::string(s.text));
    default:
      return Value();
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// The tokenizer: serde_json's rules for white space, literals, numbers,
// strings and container punctuation, with its error positions.

class TextSource::Parser {
 public:
  // error reports the position of the byte just consumed; peek_error reports one byte further,
  // clamped to the text length, so a byte that was only peeked is placed as if it had been
  // consumed.
  static JsonError error(const TextSource& s, Code code) { return at(s, s.index_, code); }
  static JsonError peek_error(const TextSource& s, Code code) {
    return at(s, std::min(s.index_ + 1, s.text_.size()), code);
  }

  // Consumes white space; the next byte, if any.
  static std::optional<char> skip_white_space(TextSource& s) {
    // Only space, line feed, tab and carriage return count as white space; the returned byte is
    // not consumed, and at end of input the index is left at the text size.
    while (s.index_ < s.text_.size()) {
      const char c = s.text_[s.index_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
      ++s.index_;
    }
    return std::nullopt;
  }

  // The rest of a literal whose first byte was consumed.
  static std::expected<void, JsonError> ident(TextSource& s, std::string_view rest) {
    // Each byte is consumed before it is compared, so for "nulx" the error points just after the
    // x; for "nul" it is end of input while parsing a value.
    for (const char expected : rest) {
      if (s.index_ >= s.text_.size()) return std::unexpected(error(s, Code::EofWhileParsingValue));
      const char c = s.text_[s.index_++];
      if (c != expected) return std::unexpected(error(s, Code::ExpectedSomeIdent));
    }
    return {};
  }

  // A number starting at `start`; a leading "-" has been consumed.
  static std::expected<Scalar, JsonError> number(TextSource& s, std::size_t start, bool positive) {
    const std::string_view t = s.text_;
    // i aliases the source's index, so every increment here consumes input for later calls too.
    std::size_t& i = s.index_;
    if (i >= t.size()) return std::unexpected(error(s, Code::EofWhileParsingValue));
    const char first = t[i++];
    std::uint64_t significand = 0;
    bool is_float = false;
    if (first == '0') {
      // Only one leading zero.
      if (i < t.size() && is_digit(t[i]))
        return std::unexpected(peek_error(s, Code::InvalidNumber));
    } else if (first >= '1' && first <= '9') {
      // The first digit is taken before the loop, so the loop only has to guard against overflow
      // while appending more digits.
      significand = static_cast<std::uint64_t>(first - '0');
      while (i < t.size() && is_digit(t[i])) {
        const auto digit = static_cast<std::uint64_t>(t[i] - '0');
        // Checks that significand * 10 + digit fits in 64 bits without computing it. With
        // significand 1844674407370955161, digit 5 gives a limit of 1844674407370955161 and still
        // fits, making the maximum value; digit 6 lowers the limit to ...160 and switches the
        // number to float.
        if (significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
          // Too long for 64 bits: the number becomes a float.
          is_float = true;
          while (i < t.size() && is_digit(t[i])) ++i;
          break;
        }
        significand = significand * 10 + digit;
        ++i;
      }
    } else {
      return std::unexpected(error(s, Code::InvalidNumber));
    }
    bool negative_exponent = false;
    if (i < t.size() && t[i] == '.') {
      is_float = true;
      ++i;
      const std::size_t digits = i;
      while (i < t.size() && is_digit(t[i])) ++i;
      // A point must be followed by at least one digit: "1.x" is an invalid number, while "1." at
      // end of text reports end of input.
      if (i == digits) {
        return std::unexpected(
            peek_error(s, i < t.size() ? Code::InvalidNumber : Code::EofWhileParsingValue));
      }
    }
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
      is_float = true;
      ++i;
      // Only the sign of the exponent is recorded here; underflows needs it because it skips
      // non-digit bytes when it reads the exponent digits.
      if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative_exponent = t[i++] == '-';
      // After e or E and an optional sign, at least one digit is required; that first digit is
      // consumed before it is checked, so the error falls after it.
      if (i >= t.size()) return std::unexpected(error(s, Code::EofWhileParsingValue));
      if (!is_digit(t[i++])) return std::unexpected(error(s, Code::InvalidNumber));
      while (i < t.size() && is_digit(t[i])) ++i;
    }
    Scalar out;
    if (!is_float) {
      if (positive) {
        out.kind = Content::Kind::Unsigned;
        out.unsigned_value = significand;
      } else {
        // Negates in unsigned arithmetic and reinterprets the result. For "-5", 2^64 - 5 becomes
        // -5. For "-9223372036854775808", 2^63 becomes the smallest i64. For
        // "-9223372036854775809" the result is 2^63 - 1, which is not negative, so the value
        // becomes a float.
        const auto negated = static_cast<std::int64_t>(0 - significand);
        if (negated >= 0) {  // "-0", or below the smallest i64
          out.kind = Content::Kind::Float;
          out.float_value = -static_cast<double>(significand);
        } else {
          out.kind = Content::Kind::Signed;
          out.signed_value = negated;
        }
      }
      return out;
    }
    // The literal starts at start, which includes any leading minus, so from_chars sees the sign
    // and the whole literal, even when the integer part alone overflowed.
    const std::string_view digits = t.substr(start, i - start);
    double value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Out of range means too large or too small: a large literal is an error, while a tiny one
    // becomes a zero with the literal's sign, because value holds no parsed result in this case.
    if (ec == std::errc::result_out_of_range) {
      if (!underflows(digits, negative_exponent)) {
        return std::unexpected(error(s, Code::NumberOutOfRange));
      }
      value = positive ? 0.0 : -0.0;
    }
    out.kind = Content::Kind::Float;
    out.float_value = value;
    return out;
  }

  // A string whose opening quotation mark has been consumed. The view points
  // into the text, or into the scratch buffer when escapes were resolved.
  static std::expected<std::string_view, JsonError> string(TextSource& s) {
    const std::string_view t = s.text_;
    std::size_t& i = s.index_;
    // Clearing scratch here means every string view returned earlier from this source can be
    // overwritten by this read.
    s.scratch_.clear();
    bool copied = false;
    // start marks the beginning of the current run of plain bytes that has not yet been copied
    // into scratch.
    std::size_t start = i;
    for (;;) {
      while (i < t.size()) {
        const auto c = static_cast<unsigned char>(t[i]);
        // The byte is read as unsigned so that UTF-8 lead and continuation bytes, which are 0x80
        // and above, are not taken for control characters.
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++i;
      }
      if (i >= t.size()) return std::unexpected(error(s, Code::EofWhileParsingString));
      const char c = t[i];
      if (c == '"') {
        std::string_view result = t.substr(start, i - start);
        ++i;
        // Once an escape was seen, the final run is appended and the result points into scratch;
        // otherwise it is a view straight into the text with no copy.
        if (copied) {
          s.scratch_.append(result);
          result = s.scratch_;
        }
        // UTF-8 is checked on the whole decoded result after the closing quote is consumed, so the
        // error is positioned past the quote.
        if (!is_utf8(result)) return std::unexpected(error(s, Code::InvalidUnicodeCodePoint));
        return result;
      }
      if (c == '\\') {
        // The plain run before the backslash is flushed first so that decoded escapes land in
        // scratch in their proper place.
        s.scratch_.append(t.substr(start, i - start));
        copied = true;
        ++i;
        if (auto ok = escape(s); !ok) return std::unexpected(std::move(ok.error()));
        start = i;
        continue;
      }
      // The control byte is consumed before the error is built, so the position includes it.
      ++i;
      return std::unexpected(error(s, Code::ControlCharacterWhileParsingString));
    }
  }

  static std::expected<void, JsonError> end_map(TextSource& s) {
    // Runs after a map visitor returns. A comma here means the visitor stopped with members left
    // over or saw a comma at the end; any other byte is reported as trailing characters.
    const auto b = skip_white_space(s);
    if (!b) return std::unexpected(peek_error(s, Code::EofWhileParsingObject));
    if (*b == '}') {
      ++s.index_;
      return {};
    }
    return std::unexpected(
        peek_error(s, *b == ',' ? Code::TrailingComma : Code::TrailingCharacters));
  }

  static std::expected<void, JsonError> end_seq(TextSource& s) {
    // Unlike end_map, this looks past a comma: only a closing bracket after it is reported as a
    // trailing comma.
    auto b = skip_white_space(s);
    if (!b) return std::unexpected(peek_error(s, Code::EofWhileParsingList));
    if (*b == ']') {
      ++s.index_;
      return {};
    }
    if (*b == ',') {
      ++s.index_;
      b = skip_white_space(s);
      return std::unexpected(
          peek_error(s, b == ']' ? Code::TrailingComma : Code::TrailingCharacters));
    }
    return std::unexpected(peek_error(s, Code::TrailingCharacters));
  }

  class Members;
  class Elements;

 private:
  // Every syntax error goes through here, taking its kind from code_kind and its line and column
  // from set_position.
  static JsonError at(const TextSource& s, std::size_t index, Code code) {
    JsonError e{.kind = code_kind(code), .message = std::string(code_text(code))};
    set_position(e, s.text_, index);
    return e;
  }

  // Whether a float literal that from_chars found out of range is too small
  // (rounds to zero) rather than too large.
  static bool underflows(std::string_view literal, bool negative_exponent) {
    // Worked examples: "1e-400" has mantissa magnitude 1 and exponent -400, sum -399, so it
    // underflows to zero. "1e400" sums to 401 and stays out of range. "0.0001e-320" has magnitude
    // -3 from the three zeros after the point, sum -323.
    std::string_view mantissa = literal;
    long long exponent = 0;
    if (const auto e = literal.find_first_of("eE"); e != std::string_view::npos) {
      mantissa = literal.substr(0, e);
      for (const char c : literal.substr(e + 1)) {
        // Exponent digits stop accumulating once the value reaches 100000, which keeps it at most
        // 999999 and so far from overflowing a long long.
        if (is_digit(c) && exponent < 100000) exponent = exponent * 10 + (c - '0');
      }
      if (negative_exponent) exponent = -exponent;
    }
    // Decimal magnitude of the mantissa: digits before the point after
    // leading zeros, or minus the zeros after the point.
    long long magnitude = 0;
    bool seen_point = false;
    bool seen_nonzero = false;
    for (const char c : mantissa) {
      if (c == '.') {
        seen_point = true;
      } else if (is_digit(c)) {
        if (c != '0') seen_nonzero = true;
        if (!seen_point && seen_nonzero) ++magnitude;
        if (seen_point && !seen_nonzero) --magnitude;
        if (seen_point && seen_nonzero) break;
      }
    }
    // A sum of zero or less means the leading significant digit lies below the units place at a
    // power that from_chars could not represent, so the literal is too small rather than too
    // large.
    return magnitude + exponent <= 0;
  }

  static std::expected<std::uint16_t, JsonError> hex4(TextSource& s) {
    const std::string_view t = s.text_;
    // With fewer than four bytes left, the index jumps to the end, so the end-of-string error
    // points at the end of the text.
    if (t.size() - s.index_ < 4) {
      s.index_ = t.size();
      return std::unexpected(error(s, Code::EofWhileParsingString));
    }
    int value = 0;
    bool valid = true;
    // All four bytes are read even after a bad one, and std::max keeps the arithmetic on valid
    // digits; the value is thrown away when valid is false.
    for (int k = 0; k < 4; ++k) {
      const int d = hex_digit(t[s.index_ + static_cast<std::size_t>(k)]);
      valid = valid && d >= 0;
      value = value * 16 + std::max(d, 0);
    }
    // The four bytes are consumed before the validity check, so an invalid escape is positioned
    // after the whole group.
    s.index_ += 4;
    if (!valid) return std::unexpected(error(s, Code::InvalidEscape));
    return static_cast<std::uint16_t>(value);
  }

  // An escape whose backslash has been consumed; appends to scratch.
  static std::expected<void, JsonError> escape(TextSource& s) {
    const std::string_view t = s.text_;
    std::size_t& i = s.index_;
    if (i >= t.size()) return std::unexpected(error(s, Code::EofWhileParsingString));
    const char c = t[i++];
    // The eight single-character escapes append their byte directly; only u goes on to hex
    // decoding, and any other byte is an invalid escape.
    switch (c) {
      case '"':
        s.scratch_.push_back('"');
        return {};
      case '\\':
        s.scratch_.push_back('\\');
        return {};
      case '/':
        s.scratch_.push_back('/');
        return {};
      case 'b':
        s.scratch_.push_back('\b');
        return {};
      case 'f':
        s.scratch_.push_back('\f');
        return {};
      case 'n':
        s.scratch_.push_back('\n');
        return {};
      case 'r':
        s.scratch_.push_back('\r');
        return {};
      case 't':
        s.scratch_.push_back('\t');
        return {};
      case 'u':
        break;
      default:
        return std::unexpected(error(s, Code::InvalidEscape));
    }
    // A hex error is passed on as is, keeping its own code and position.
    auto first = hex4(s);
    if (!first) return std::unexpected(std::move(first.error()));
    const std::uint16_t n = *first;
    // A code unit in the trailing-surrogate range with no leading one before it is rejected.
    if (n >= 0xDC00 && n <= 0xDFFF) {
      return std::unexpected(error(s, Code::LoneLeadingSurrogateInHexEscape));
    }
    // A code unit outside the surrogate ranges stands for itself and is written as UTF-8.
    if (n < 0xD800 || n > 0xDBFF) {
      unicode::append_utf8(s.scratch_, n);
      return {};
    }
    // A leading surrogate must be followed by "\u" and a trailing one.
    for (const char expected : {'\\', 'u'}) {
      if (i >= t.size()) return std::unexpected(error(s, Code::EofWhileParsingString));
      if (t[i++] != expected) return std::unexpected(error(s, Code::UnexpectedEndOfHexEscape));
    }
    auto second = hex4(s);
    if (!second) return std::unexpected(std::move(second.error()));
    const std::uint16_t n2 = *second;
    if (n2 < 0xDC00 || n2 > 0xDFFF) {
      return std::unexpected(error(s, Code::LoneLeadingSurrogateInHexEscape));
    }
    unicode::append_utf8(s.scratch_, ((static_cast<std::uint32_t>(n - 0xD800) << 10) |
                                      static_cast<std::uint32_t>(n2 - 0xDC00)) +
                                         0x10000);
    return {};
  }
};

class TextSource::Parser::Members final : public MapAccess {
 public:
  // Walks the members of a map whose opening brace map() has already consumed, reading straight
  // from the shared TextSource.
  explicit Members(TextSource& s) : s_(s) {}

  // The returned key view points into the text or the scratch buffer and stays valid only until
  // the next string is read.
  std::expected<std::optional<std::string_view>, JsonError> next_key() override {
    auto b = skip_white_space(s_);
    if (!b) return std::unexpected(peek_error(s_, Code::EofWhileParsingObject));
    // The closing brace is left in place; end_map consumes it after the visitor returns.
    if (*b == '}') return std::nullopt;
    // A comma is required before each key except the first. A comma before the first key falls
    // through to the first branch and then fails as a key that is not a string.
    if (*b == ',' && !first_) {
      ++s_.index_;
      b = skip_white_space(s_);
    } else if (first_) {
      first_ = false;
    } else {
      return std::unexpected(peek_error(s_, Code::ExpectedObjectCommaOrEnd));
    }
    // The end-of-input check repeats because skipping white space after a comma can reach the end
    // of the text.
    if (!b) return std::unexpected(peek_error(s_, Code::EofWhileParsingValue));
    if (*b == '"') {
      ++s_.index_;
      auto key = string(s_);
      if (!key) return std::unexpected(std::move(key.error()));
      return std::optional<std::string_view>(*key);
    }
    // A brace right after a comma is a trailing comma; any other byte where a key belongs is a
    // non-string key.
    return std::unexpected(
        peek_error(s_, *b == '}' ? Code::TrailingComma : Code::KeyMustBeAString));
  }

  // The colon is consumed and the same TextSource is returned, so the caller reads the member's
  // value from the shared position before calling next_key again.
  std::expected<Source*, JsonError> value() override {
    const auto b = skip_white_space(s_);
    if (!b) return std::unexpected(peek_error(s_, Code::EofWhileParsingObject));
    if (*b != ':') return std::unexpected(peek_error(s_, Code::ExpectedColon));
    ++s_.index_;
    return &s_;
  }

 private:
  TextSource& s_;
  // True until the first key or the closing brace has been examined; it decides whether a comma is
  // required.
  bool first_ = true;
};

class TextSource::Parser::Elements final : public SeqAccess {
 public:
  explicit Elements(TextSource& s) : s_(s) {}

  // Follows the same comma rules as Members::next_key, but returns the shared source itself, or
  // nullptr at the closing bracket.
  std::expected<Source*, JsonError> next() override {
    auto b = skip_white_space(s_);
    if (!b) return std::unexpected(peek_error(s_, Code::EofWhileParsingList));
    // The bracket is not consumed here; end_seq consumes it after the visitor returns.
    if (*b == ']') return nullptr;
    if (*b == ',' && !first_) {
      ++s_.index_;
      b = skip_white_space(s_);
    } else if (first_) {
      first_ = false;
    } else {
      return std::unexpected(peek_error(s_, Code::ExpectedListCommaOrEnd));
    }
    if (!b) return std::unexpected(peek_error(s_, Code::EofWhileParsingValue));
    // A bracket right after a comma is a trailing comma, for example "[1,]".
    if (*b == ']') return std::unexpected(peek_error(s_, Code::TrailingComma));
    return &s_;
  }

 private:
  TextSource& s_;
  bool first_ = true;
};

// ---------------------------------------------------------------------------
// TextSource

std::expected<void, JsonError> TextSource::finish() {
  // Called after the top-level value: anything but white space left in the text is an error.
  if (Parser::skip_white_space(*this)) {
    return std::unexpected(Parser::peek_error(*this, Code::TrailingCharacters));
  }
  return {};
}

// Classifies the next value from its first byte without consuming it; a minus sign or a digit
// means a number, and any other byte is an error.
std::expected<Next, JsonError> TextSource::peek() {
  const auto b = Parser::skip_white_space(*this);
  if (!b) return std::unexpected(Parser::peek_error(*this, Code::EofWhileParsingValue));
  switch (*b) {
    case 'n':
      return Next::Null;
    case 't':
    case 'f':
      return Next::Bool;
    case '"':
      return Next::String;
    case '[':
      return Next::Seq;
    case '{':
      return Next::Map;
    default:
      if (*b == '-' || is_digit(*b)) return Next::Number;
      return std::unexpected(Parser::peek_error(*this, Code::ExpectedSomeValue));
  }
}

// Consumes a whole scalar token. Strings and numbers are handed to Parser, while literals are
// matched byte by byte after their first byte.
std::expected<Scalar, JsonError> TextSource::scalar() {
  const auto b = Parser::skip_white_space(*this);
  if (!b) return std::unexpected(Parser::peek_error(*this, Code::EofWhileParsingValue));
  Scalar out;
  switch (*b) {
    // The null case sets no field, so the Scalar comes back exactly as default-constructed.
    case 'n': {
      ++index_;
      if (auto ok = Parser::ident(*this, "ull"); !ok) return std::unexpected(std::move(ok.error()));
      return out;
    }
    case 't':
    case 'f': {
      ++index_;
      const bool truth = *b == 't';
      if (auto ok = Parser::ident(*this, truth ? "rue" : "alse"); !ok) {
        return std::unexpected(std::move(ok.error()));
      }
      out.kind = Content::Kind::Bool;
      out.boolean = truth;
      return out;
    }
    case '"': {
      ++index_;
      auto text = Parser::string(*this);
      if (!text) return std::unexpected(std::move(text.error()));
      out.kind = Content::Kind::String;
      out.text = *text;
      return out;
    }
    // start is recorded at the minus sign so that number() hands the signed literal to from_chars.
    case '-': {
      const std::size_t start = index_++;
      return Parser::number(*this, start, false);
    }
    default:
      // For a positive number nothing has been consumed yet, so start is the current index and
      // number() consumes the first digit itself.
      if (is_digit(*b)) return Parser::number(*this, index_, true);
      return std::unexpected(Parser::peek_error(*this, Code::ExpectedSomeValue));
  }
}

std::expected<void, JsonError> TextSource::map(MapVisit visit) {
  // This test also holds at end of input; reject then fails on peek and returns the end-of-input
  // error.
  if (Parser::skip_white_space(*this) != '{') return std::unexpected(reject(*this, "a map"));
  // The depth drops before the brace is consumed and comes back after the visit. A count that
  // reaches zero stops nesting with an error positioned at the brace.
  if (--remaining_depth_ == 0) {
    return std::unexpected(Parser::peek_error(*this, Code::RecursionLimitExceeded));
  }
  ++index_;
  Parser::Members members(*this);
  auto visited = visit(members);
  // The end is checked even after a failed visit, as serde_json does; it
  // moves the position an unpositioned error is given.
  auto ended = Parser::end_map(*this);
  ++remaining_depth_;
  // A visitor error takes priority over an error at the end of the map, and it gets a position
  // only if it has none yet.
  if (!visited) return std::unexpected(locate(std::move(visited.error())));
  if (!ended) return std::unexpected(std::move(ended.error()));
  return {};
}

std::expected<void, JsonError> TextSource::seq(SeqVisit visit) {
  if (Parser::skip_white_space(*this) != '[') {
    return std::unexpected(reject(*this, "a sequence"));
  }
  if (--remaining_depth_ == 0) {
    return std::unexpected(Parser::peek_error(*this, Code::RecursionLimitExceeded));
  }
  ++index_;
  Parser::Elements elements(*this);
  auto visited = visit(elements);
  auto ended = Parser::end_seq(*this);
  ++remaining_depth_;
  if (!visited) return std::unexpected(locate(std::move(visited.error())));
  if (!ended) return std::unexpected(std::move(ended.error()));
  return {};
}

// Consumes one value of any shape without keeping it. Containers pass through map and seq, so the
// depth limit and bracket checks still apply, and leaves go through scalar, so literals, numbers
// and strings are still validated.
std::expected<void, JsonError> TextSource::skip() {
  auto next = peek();
  if (!next) return std::unexpected(std::move(next.error()));
  if (*next == Next::Map) {
    return map([](MapAccess& access) -> std::expected<void, JsonError> {
      for (;;) {
        auto key = access.next_key();
        if (!key) return std::unexpected(std::move(key.error()));
        if (!*key) return {};
        auto at = access.value();
        if (!at) return std::unexpected(std::move(at.error()));
        // The value returned from value() must be read fully here, since the next next_key call
        // continues from wherever reading stopped.
        if (auto ok = (*at)->skip(); !ok) return ok;
      }
    });
  }
  if (*next == Next::Seq) {
    return seq([](SeqAccess& access) -> std::expected<void, JsonError> {
      for (;;) {
        auto item = access.next();
        if (!item) return std::unexpected(std::move(item.error()));
        if (*item == nullptr) return {};
        if (auto ok = (*item)->skip(); !ok) return ok;
      }
    });
  }
  // The parsed scalar is discarded; only its error matters.
  auto s = scalar();
  if (!s) return std::unexpected(std::move(s.error()));
  return {};
}

// Builds an owned Content tree of the next value, keeping members in document order and keeping
// repeated keys as separate members.
std::expected<Content, JsonError> TextSource::content() {
  auto next = peek();
  if (!next) return std::unexpected(std::move(next.error()));
  if (*next == Next::Map) {
    Content out = Content::map();
    auto done = map([&](MapAccess& access) -> std::expected<void, JsonError> {
      for (;;) {
        auto key = access.next_key();
        if (!key) return std::unexpected(std::move(key.error()));
        if (!*key) return {};
        // The key is copied before value() is called, since reading the member's value may reuse
        // the scratch buffer the key view points into.
        std::string name(**key);
        auto at = access.value();
        if (!at) return std::unexpected(std::move(at.error()));
        auto member = (*at)->content();
        if (!member) return std::unexpected(std::move(member.error()));
        // Members are appended in the order read, and no check is made for repeated keys.
        out.members.push_back(ContentMember{std::move(name), std::move(*member)});
      }
    });
    if (!done) return std::unexpected(std::move(done.error()));
    return out;
  }
  if (*next == Next::Seq) {
    Content out = Content::seq();
    auto done = seq([&](SeqAccess& access) -> std::expected<void, JsonError> {
      for (;;) {
        auto item = access.next();
        if (!item) return std::unexpected(std::move(item.error()));
        if (*item == nullptr) return {};
        auto element = (*item)->content();
        if (!element) return std::unexpected(std::move(element.error()));
        out.items.push_back(std::move(*element));
      }
    });
    if (!done) return std::unexpected(std::move(done.error()));
    return out;
  }
  auto s = scalar();
  if (!s) return std::unexpected(std::move(s.error()));
  return content_of(*s);
}

// Same walk as content(), but builds a Value directly; keys are copied first for the same
// scratch-buffer reason.
std::expected<Value, JsonError> TextSource::value() {
  auto next = peek();
  if (!next) return std::unexpected(std::move(next.error()));
  if (*next == Next::Map) {
    Value out = Value::object();
    auto done = map([&](MapAccess& access) -> std::expected<void, JsonError> {
      for (;;) {
        auto key = access.next_key();
        if (!key) return std::unexpected(std::move(key.error()));
        if (!*key) return {};
        std::string name(**key);
        auto at = access.value();
        if (!at) return std::unexpected(std::move(at.error()));
        auto member = (*at)->value();
        if (!member) return std::unexpected(std::move(member.error()));
        out[std::move(name)] = std::move(*member);
      }
    });
    if (!done) return std::unexpected(std::move(done.error()));
    return out;
  }
  if (*next == Next::Seq) {
    Value out = Value::array();
    auto done = seq([&](SeqAccess& access) -> std::expected<void, JsonError> {
      for (;;) {
        auto item = access.next();
        if (!item) return std::unexpected(std::move(item.error()));
        if (*item == nullptr) return {};
        auto element = (*item)->value();
        if (!element) return std::unexpected(std::move(element.error()));
        out.push_back(std::move(*element));
      }
    });
    if (!done) return std::unexpected(std::move(done.error()));
    return out;
  }
  auto s = scalar();
  if (!s) return std::unexpected(std::move(s.error()));
  return value_of(*s);
}

// Only an error whose line is still 0 is positioned, using the index at the moment of the call;
// errors that already carry a position are left as they are.
JsonError TextSource::locate(JsonError error) const {
  if (error.line == 0) set_position(error, text_, index_);
  return error;
}

// ---------------------------------------------------------------------------
// ContentSource

namespace {

// serde's leftover check after a visitor stopped early: "invalid length 3,
// expected 2 elements in sequence".
class ContentMembers final : public MapAccess {
 public:
  // child_ needs a Content at construction, so it starts on the shared static empty_ until value()
  // rebinds it.
  explicit ContentMembers(const std::vector<ContentMember>& members)
      : members_(members), child_(empty_) {}

  std::expected<std::optional<std::string_view>, JsonError> next_key() override {
    if (next_ >= members_.size()) return std::nullopt;
    // current_ remembers which member value() serves, so value() must follow the next_key call for
    // that member.
    current_ = next_++;
    return std::optional<std::string_view>(members_[current_].key);
  }
  // The same child_ object is rebound on each call, so the returned pointer reads only the latest
  // member.
  std::expected<Source*, JsonError> value() override {
    child_ = ContentSource(members_[current_].value);
    return &child_;
  }
  // The number of keys handed out, which ContentSource::map compares with the member count after
  // the visit.
  std::size_t taken() const { return next_; }

 private:
  static inline const Content empty_{};
  const std::vector<ContentMember>& members_;
  std::size_t next_ = 0;
  std::size_t current_ = 0;
  ContentSource child_;
};

class ContentElements final : public SeqAccess {
 public:
  explicit ContentElements(const std::vector<Content>& items) : items_(items), child_(empty_) {}

  // As with members, the returned child is rebound on each call, so an element must be read before
  // the next call to next().
  std::expected<Source*, JsonError> next() override {
    if (next_ >= items_.size()) return nullptr;
    child_ = ContentSource(items_[next_++]);
    return &child_;
  }
  std::size_t taken() const { return next_; }

 private:
  static inline const Content empty_{};
  const std::vector<Content>& items_;
  std::size_t next_ = 0;
  ContentSource child_;
};

}  // namespace

// Never fails: the buffered tree always has a kind.
std::expected<Next, JsonError> ContentSource::peek() { return next_of(content_->kind); }

// Containers are rejected as data errors; for scalars the fields are copied one by one.
std::expected<Scalar, JsonError> ContentSource::scalar() {
  const Content& c = *content_;
  if (c.kind == Content::Kind::Seq || c.kind == Content::Kind::Map) {
    return std::unexpected(invalid_type(describe(c), "a scalar"));
  }
  Scalar out;
  out.kind = c.kind;
  out.boolean = c.boolean;
  out.unsigned_value = c.unsigned_value;
  out.signed_value = c.signed_value;
  out.float_value = c.float_value;
  // Any text refers to the Content's own string, so it stays valid as long as the tree does.
  out.text = c.text;
  return out;
}

std::expected<void, JsonError> ContentSource::map(MapVisit visit) {
  if (content_->kind != Content::Kind::Map) return std::unexpected(reject(*this, "a map"));
  ContentMembers members(content_->members);
  if (auto ok = visit(members); !ok) return ok;
  // A visitor that succeeds but stops early is an error. With 3 members and 2 taken, the message
  // reads "invalid length 3, expected 2 elements in map".
  if (const std::size_t total = content_->members.size(); members.taken() < total) {
    return std::unexpected(invalid_length(total, plural(members.taken(), "map")));
  }
  return {};
}

std::expected<void, JsonError> ContentSource::seq(SeqVisit visit) {
  if (content_->kind != Content::Kind::Seq) return std::unexpected(reject(*this, "a sequence"));
  ContentElements elements(content_->items);
  if (auto ok = visit(elements); !ok) return ok;
  if (const std::size_t total = content_->items.size(); elements.taken() < total) {
    return std::unexpected(invalid_length(total, plural(elements.taken(), "sequence")));
  }
  return {};
}

// ---------------------------------------------------------------------------
// Content

bool Content::operator==(const Content& other) const {
  // The kinds must match before any field is compared, so an unsigned 1 never equals a signed 1.
  if (kind != other.kind) return false;
  switch (kind) {
    case Kind::Null:
      return true;
    case Kind::Bool:
      return boolean == other.boolean;
    case Kind::Unsigned:
      return unsigned_value == other.unsigned_value;
    case Kind::Signed:
      return signed_value == other.signed_value;
    case Kind::Float:
      // Floats compare with ==, so NaN never equals itself and 0.0 equals -0.0.
      return float_value == other.float_value;
    case Kind::String:
      return text == other.text;
    case Kind::Seq:
      // Containers compare element by element and member by member, so member order and repeated
      // keys matter.
      return items == other.items;
    case Kind::Map:
      return members == other.members;
  }
  return false;
}

// Converts a buffered tree into a Value recursively, mapping each kind to the matching Value
// constructor.
Value to_value(const Content& content) {
  switch (content.kind) {
    case Content::Kind::Null:
      return Value();
    case Content::Kind::Bool:
      return Value(content.boolean);
    case Content::Kind::Unsigned:
      return Value(content.unsigned_value);
    case Content::Kind::Signed:
      return Value(content.signed_value);
    case Content::Kind::Float:
      return Value(content.float_value);
    case Content::Kind::String:
      return Value(content.text);
    case Content::Kind::Seq: {
      Value out = Value::array();
      for (const Content& item : content.items) out.push_back(to_value(item));
      return out;
    }
    case Content::Kind::Map: {
      Value out = Value::object();
      for (const ContentMember& m : content.members) out[m.key] = to_value(m.value);
      return out;
    }
  }
  return Value();
}

// ---------------------------------------------------------------------------
// Error texts

JsonError invalid_type(std::string_view unexpected, std::string_view expected) {
  // Message shape: "invalid type: integer `5`, expected a map".
  return data_error("invalid type: " + std::string(unexpected) + ", expected " +
                    std::string(expected));
}

JsonError invalid_value(std::string_view unexpected, std::string_view expected) {
  return data_error("invalid value: " + std::string(unexpected) + ", expected " +
                    std::string(expected));
}

// length is what was found and expected describes what the reader wanted, as in "invalid length 3,
// expected 2 elements in sequence".
JsonError invalid_length(std::size_t length, std::string_view expected) {
  return data_error("invalid length " + std::to_string(length) + ", expected " +
                    std::string(expected));
}

JsonError missing_field(std::string_view field) {
  return data_error("missing field `" + std::string(field) + "`");
}

JsonError duplicate_field(std::string_view field) {
  return data_error("duplicate field `" + std::string(field) + "`");
}

// The message depends on how many names are allowed. With none it says there are no variants, with
// one or two it names them, as in "expected `a` or `b`", and with three or more it lists them
// after "one of".
JsonError unknown_variant(std::string_view variant, std::span<const std::string_view> expected) {
  std::string message = "unknown variant `" + std::string(variant) + "`, ";
  if (expected.empty()) return data_error(message + "there are no variants");
  message += "expected ";
  if (expected.size() == 1) {
    message += "`" + std::string(expected[0]) + "`";
  } else if (expected.size() == 2) {
    message += "`" + std::string(expected[0]) + "` or `" + std::string(expected[1]) + "`";
  } else {
    message += "one of ";
    for (std::size_t i = 0; i < expected.size(); ++i) {
      if (i > 0) message += ", ";
      message += "`" + std::string(expected[i]) + "`";
    }
  }
  return data_error(std::move(message));
}

JsonError custom_error(std::string message) { return data_error(std::move(message)); }

// Builds the phrase that follows "invalid type:" or "invalid value:" in data errors; numbers and
// booleans are wrapped in backticks.
std::string describe(const Scalar& s) {
  switch (s.kind) {
    case Content::Kind::Null:
      return "null";
    case Content::Kind::Bool:
      return s.boolean ? "boolean `true`" : "boolean `false`";
    case Content::Kind::Unsigned:
      return "integer `" + std::to_string(s.unsigned_value) + "`";
    case Content::Kind::Signed:
      return "integer `" + std::to_string(s.signed_value) + "`";
    case Content::Kind::Float:
      return "floating point `" + float_text(s.float_value) + "`";
    case Content::Kind::String:
      return "string " + debug_quote(s.text);
    case Content::Kind::Seq:
      return "sequence";
    case Content::Kind::Map:
      return "map";
  }
  return "";
}

// Containers are named directly; scalars are copied into a Scalar so that both overloads produce
// the same wording.
std::string describe(const Content& c) {
  if (c.kind == Content::Kind::Seq) return "sequence";
  if (c.kind == Content::Kind::Map) return "map";
  Scalar s;
  s.kind = c.kind;
  s.boolean = c.boolean;
  s.unsigned_value = c.unsigned_value;
  s.signed_value = c.signed_value;
  s.float_value = c.float_value;
  s.text = c.text;
  return describe(s);
}

// ---------------------------------------------------------------------------
// Typed readers

JsonError reject(Source& source, std::string_view expected) {
  // Describes whatever comes next for an invalid-type error. For scalars this consumes the value,
  // so on text the error is placed just after it. If peek or scalar fails, that syntax error is
  // returned instead.
  auto next = source.peek();
  if (!next) return std::move(next.error());
  std::string found;
  if (*next == Next::Seq) {
    found = "sequence";
  } else if (*next == Next::Map) {
    found = "map";
  } else {
    // Consuming the scalar also means a malformed token is reported as the syntax error it is, not
    // as a type mismatch.
    auto s = source.scalar();
    if (!s) return std::move(s.error());
    found = describe(*s);
  }
  // Positioned by locate after the offending value has been read.
  return source.locate(invalid_type(found, expected));
}

// expected is the caller's wording for the invalid-type message; the returned string is an owned
// copy because the scalar's text may live in scratch.
std::expected<std::string, JsonError> read_string(Source& source, std::string_view expected) {
  auto next = source.peek();
  if (!next) return std::unexpected(std::move(next.error()));
  if (*next != Next::String) return std::unexpected(reject(source, expected));
  auto s = source.scalar();
  if (!s) return std::unexpected(std::move(s.error()));
  return std::string(s->text);
}

std::expected<bool, JsonError> read_bool(Source& source) {
  auto next = source.peek();
  if (!next) return std::unexpected(std::move(next.error()));
  if (*next != Next::Bool) return std::unexpected(reject(source, "a boolean"));
  auto s = source.scalar();
  if (!s) return std::unexpected(std::move(s.error()));
  return s->boolean;
}

// Accepts only an unsigned integer no larger than max. A float is an invalid type, while a
// negative or too large integer is an invalid value. With max 255, "300" gives "invalid value:
// integer `300`, expected ..." and "1.5" gives an invalid type.
std::expected<std::uint64_t, JsonError> read_u64_up_to(Source& source, std::uint64_t max,
                                                       std::string_view expected) {
  auto next = source.peek();
  if (!next) return std::unexpected(std::move(next.error()));
  if (*next != Next::Number) return std::unexpected(reject(source, expected));
  auto s = source.scalar();
  if (!s) return std::unexpected(std::move(s.error()));
  if (s->kind == Content::Kind::Unsigned && s->unsigned_value <= max) return s->unsigned_value;
  // Any float, even one with no fraction such as 2.0, counts as the wrong type here, never as a
  // value out of range.
  if (s->kind == Content::Kind::Float) {
    return std::unexpected(source.locate(invalid_type(describe(*s), expected)));
  }
  return std::unexpected(source.locate(invalid_value(describe(*s), expected)));
}

std::expected<std::int64_t, JsonError> read_i64_within(Source& source, std::int64_t min,
                                                       std::int64_t max,
                                                       std::string_view expected) {
  auto next = source.peek();
  if (!next) return std::unexpected(std::move(next.error()));
  if (*next != Next::Number) return std::unexpected(reject(source, expected));
  auto s = source.scalar();
  if (!s) return std::unexpected(std::move(s.error()));
  if (s->kind == Content::Kind::Float) {
    return std::unexpected(source.locate(invalid_type(describe(*s), expected)));
  }
  // Non-negative literals arrive as Unsigned, so they are compared with max as unsigned values.
  if (s->kind == Content::Kind::Unsigned && s->unsigned_value <= static_cast<std::uint64_t>(max)) {
    return static_cast<std::int64_t>(s->unsigned_value);
  }
  if (s->kind == Content::Kind::Signed && s->signed_value >= min && s->signed_value <= max) {
    return s->signed_value;
  }
  return std::unexpected(source.locate(invalid_value(describe(*s), expected)));
}

// Any numeric kind is accepted; integers are converted to double, which can round those beyond
// 2^53.
std::expected<double, JsonError> read_f64(Source& source) {
  auto next = source.peek();
  if (!next) return std::unexpected(std::move(next.error()));
  if (*next != Next::Number) return std::unexpected(reject(source, "f64"));
  auto s = source.scalar();
  if (!s) return std::unexpected(std::move(s.error()));
  switch (s->kind) {
    case Content::Kind::Unsigned:
      // Unsigned values up to 2^64 - 1 convert with rounding, for example 2^64 - 1 becomes 2^64.
      return static_cast<double>(s->unsigned_value);
    case Content::Kind::Signed:
      return static_cast<double>(s->signed_value);
    default:
      return s->float_value;
  }
}

// Returns the index of the variant in names. A string is matched by exact name; a number is
// accepted only when the source allows variant indices, and then must be an unsigned integer below
// names.size().
std::expected<std::size_t, JsonError> read_variant(Source& source,
                                                   std::span<const std::string_view> names) {
  auto next = source.peek();
  if (!next) return std::unexpected(std::move(next.error()));
  if (*next == Next::String) {
    auto s = source.scalar();
    if (!s) return std::unexpected(std::move(s.error()));
    const auto found = std::find(names.begin(), names.end(), s->text);
    if (found == names.end())
      return std::unexpected(source.locate(unknown_variant(s->text, names)));
    return static_cast<std::size_t>(found - names.begin());
  }
  // Any number falls to the final reject when the source does not allow indices.
  if (*next == Next::Number && source.variant_index_allowed()) {
    auto s = source.scalar();
    if (!s) return std::unexpected(std::move(s.error()));
    if (s->kind != Content::Kind::Unsigned) {
      return std::unexpected(source.locate(invalid_type(describe(*s), "variant identifier")));
    }
    // With two names, 2 gives "invalid value: integer `2`, expected variant index 0 <= i < 2".
    if (s->unsigned_value >= names.size()) {
      return std::unexpected(source.locate(
          invalid_value(describe(*s), "variant index 0 <= i < " + std::to_string(names.size()))));
    }
    return static_cast<std::size_t>(s->unsigned_value);
  }
  return std::unexpected(reject(source, "variant identifier"));
}

// Reads an internally tagged value. In map form the tag member may appear anywhere, and the other
// members are buffered in order into body. In sequence form the first element is the tag and the
// rest are buffered. Anything else is an invalid type named by expecting.
std::expected<Tagged, JsonError> read_tagged(Source& source, std::string_view tag_key,
                                             std::string_view expecting,
                                             std::span<const std::string_view> names) {
  auto next = source.peek();
  if (!next) return std::unexpected(std::move(next.error()));
  Tagged out;
  if (*next == Next::Map) {
    std::optional<std::size_t> tag;
    out.body = Content::map();
    auto done = source.map([&](MapAccess& access) -> std::expected<void, JsonError> {
      for (;;) {
        auto key = access.next_key();
        if (!key) return std::unexpected(std::move(key.error()));
        if (!*key) break;
        // Keys are compared as views before any copy; only non-tag keys are copied into owned
        // strings.
        if (**key == tag_key) {
          // A second tag is refused before its value is read.
          if (tag) return std::unexpected(duplicate_field(tag_key));
          auto at = access.value();
          if (!at) return std::unexpected(std::move(at.error()));
          auto variant = read_variant(**at, names);
          if (!variant) return std::unexpected(std::move(variant.error()));
          tag = *variant;
          continue;
        }
        std::string name(**key);
        auto at = access.value();
        if (!at) return std::unexpected(std::move(at.error()));
        auto member = (*at)->content();
        if (!member) return std::unexpected(std::move(member.error()));
        out.body.members.push_back(ContentMember{std::move(name), std::move(*member)});
      }
      // The missing-tag check runs inside the visitor, so on text it is still followed by the
      // end-of-map check and located like any visitor error.
      if (!tag) return std::unexpected(missing_field(tag_key));
      return {};
    });
    if (!done) return std::unexpected(std::move(done.error()));
    // done succeeded, so the visitor reached its final return with tag set.
    out.variant = *tag;
    return out;
  }
  // The sequence form has no key, so an empty sequence reports the tag as a missing field.
  if (*next == Next::Seq) {
    out.body = Content::seq();
    auto done = source.seq([&](SeqAccess& access) -> std::expected<void, JsonError> {
      auto first = access.next();
      if (!first) return std::unexpected(std::move(first.error()));
      // An empty sequence has no first element to serve as the tag.
      if (*first == nullptr) return std::unexpected(missing_field(tag_key));
      auto variant = read_variant(**first, names);
      if (!variant) return std::unexpected(std::move(variant.error()));
      out.variant = *variant;
      for (;;) {
        auto item = access.next();
        if (!item) return std::unexpected(std::move(item.error()));
        if (*item == nullptr) return {};
        auto element = (*item)->content();
        if (!element) return std::unexpected(std::move(element.error()));
        out.body.items.push_back(std::move(*element));
      }
    });
    if (!done) return std::unexpected(std::move(done.error()));
    return out;
  }
  // Any value that is neither a map nor a sequence is rejected with the caller's expecting text.
  return std::unexpected(reject(source, expecting));
}

}  // namespace quelt::json
