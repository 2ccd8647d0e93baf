/*
 * Implements UTF-8 decoding, validation, repair, trimming, case mapping and terminal-width
 * measurement over ICU character properties. decode_utf8_at is the decoder that validation,
 * repair, trimming, case mapping and width all call. They react to its error length: 0 means the
 * text ends inside a sequence, and 1 to 3 count the bad bytes to step over. Case mapping uses one
 * ICU case map per thread, opened on first use. Counting and cutting by characters look only for
 * continuation bytes, so they assume well-formed input.
 */
#include "platform/unicode.h"

#include <fmt/format.h>
#include <unicode/ucasemap.h>
#include <unicode/uchar.h>

#include <memory>
#include <optional>
#include <utility>

namespace quelt::unicode {
namespace {

// Continuation bytes have the form 10xxxxxx, that is 0x80 to 0xBF.
bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The ASCII members of White_Space (tab, LF, VT, FF, CR, space), tested directly so that ASCII
// bytes never reach ICU.
bool is_ascii_whitespace_property(unsigned char b) { return (b >= 0x09 && b <= 0x0D) || b == 0x20; }

std::size_t leading_whitespace(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    const auto b = static_cast<unsigned char>(s[pos]);
    if (b < 0x80) {
      if (!is_ascii_whitespace_property(b)) break;
      ++pos;
      continue;
    }
    auto d = decode_utf8_at(s, pos);
    if (!d || !is_whitespace(d->cp)) break;
    pos += d->len;
  }
  return pos;
}

std::size_t end_without_trailing_whitespace(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    const auto last = static_cast<unsigned char>(s[end - 1]);
    if (last < 0x80) {
      if (!is_ascii_whitespace_property(last)) break;
      --end;
      continue;
    }
    // Walks back over at most three continuation bytes to the lead byte of the last character. The
    // decoded length must end exactly at `end`; otherwise the tail is ill-formed and trimming
    // stops. For U+3000 (E3 80 80), start moves back two bytes and the decode gives length 3.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && is_continuation(static_cast<unsigned char>(s[start]))) {
      --start;
    }
    auto d = decode_utf8_at(s, start);
    if (!d || start + d->len != end || !is_whitespace(d->cp)) break;
    end = start;
  }
  return end;
}

struct CaseMapCloser {
  void operator()(UCaseMap* p) const { ucasemap_close(p); }
};

// One root-locale (language-neutral) case map per thread: a UCaseMap may
// not be shared between threads.
UCaseMap* root_case_map() {
  // Opened on a thread's first call and closed when the thread ends. If ucasemap_open fails, the
  // pointer stays null and map_case copies text unmapped.
  thread_local std::unique_ptr<UCaseMap, CaseMapCloser> map = [] {
    UErrorCode status = U_ZERO_ERROR;
    return std::unique_ptr<UCaseMap, CaseMapCloser>(ucasemap_open("", 0, &status));
  }();
  return map.get();
}

using Utf8CaseFn = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

// ICU maps well-formed runs; ill-formed bytes are copied between them so a
// stray byte never loses the rest of the text.
std::string map_case(std::string_view text, Utf8CaseFn fn) {
  UCaseMap* map = root_case_map();
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // The longest run that decode_utf8_at accepts from `pos`. Each run is mapped alone, so context
    // rules such as the word-final sigma see only that run.
    std::size_t run_end = pos;
    while (run_end < text.size()) {
      auto d = decode_utf8_at(text, run_end);
      if (!d) break;
      run_end += d->len;
    }
    const std::string_view run = text.substr(pos, run_end - pos);
    if (!run.empty()) {
      // Sixteen spare bytes cover small growth, such as "İ" lowering to "i̇" (one byte more). On
      // overflow, ICU reports the needed length in n, and the run is mapped again into a buffer of
      // exactly that size.
      std::string mapped(run.size() + 16, '\0');
      UErrorCode status = U_ZERO_ERROR;
      // A null case map gives n = -1 with status still U_ZERO_ERROR, which the check below treats
      // as failure.
      int32_t n = map == nullptr ? -1
                                 : fn(map, mapped.data(), static_cast<int32_t>(mapped.size()),
                                      run.data(), static_cast<int32_t>(run.size()), &status);
      if (status == U_BUFFER_OVERFLOW_ERROR) {
        mapped.assign(static_cast<std::size_t>(n), '\0');
        status = U_ZERO_ERROR;
        n = fn(map, mapped.data(), static_cast<int32_t>(mapped.size()), run.data(),
               static_cast<int32_t>(run.size()), &status);
      }
      if (n < 0 || U_FAILURE(status)) {
        out.append(run);  // ICU unavailable: keep the text rather than lose it
      } else {
        out.append(mapped.data(), static_cast<std::size_t>(n));
      }
    }
    pos = run_end;
    if (pos < text.size()) {
      auto bad = decode_utf8_at(text, pos);
      // The ill-formed bytes are copied unchanged. The error length says how many; 0 (the text cut
      // off inside a sequence) copies the rest of the text.
      const std::size_t skip = bad.error() == 0 ? text.size() - pos : bad.error();
      out.append(text.substr(pos, skip));
      pos += skip;
    }
  }
  return out;
}

}  // namespace

// Precondition: pos < s.size(). The lead byte fixes the width, and lo/hi narrow only the second
// byte's range; later bytes need only be continuation bytes. C0, C1 and F5 to FF are never leads.
// Example: E2 82 AC builds cp 2, then 130, then 8364 = U+20AC, width 3.
std::expected<Utf8Char, std::size_t> decode_utf8_at(std::string_view s, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return Utf8Char{b0, 1};
  std::size_t width = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  char32_t cp = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    width = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    width = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    width = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // no overlong forms
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return std::unexpected(std::size_t{1});
  }
  for (std::size_t i = 1; i < width; ++i) {
    // The cut-off check comes before the byte check. So "E2 82" at the end gives 0, "E2 41" gives
    // 1 and "E2 82 41" gives 2: the count of bytes before the bad one.
    if (pos + i >= s.size()) return std::unexpected(std::size_t{0});
    const auto b = static_cast<unsigned char>(s[pos + i]);
    const bool ok = i == 1 ? (b >= lo && b <= hi) : is_continuation(b);
    if (!ok) return std::unexpected(i);
    cp = (cp << 6) | (b & 0x3F);
  }
  return Utf8Char{cp, width};
}

bool is_whitespace(char32_t cp) {
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE);
}

bool is_alphabetic(char32_t cp) {
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_ALPHABETIC);
}

bool is_numeric(char32_t cp) {
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

bool is_alphanumeric(char32_t cp) { return is_alphabetic(cp) || is_numeric(cp); }

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

std::string_view trim_start(std::string_view text) { return text.substr(leading_whitespace(text)); }

std::string_view trim_end(std::string_view text) {
  return text.substr(0, end_without_trailing_whitespace(text));
}

std::string to_lowercase(std::string_view text) { return map_case(text, ucasemap_utf8ToLower); }

std::string to_uppercase(std::string_view text) { return map_case(text, ucasemap_utf8ToUpper); }

std::string Utf8Error::message() const {
  if (error_len == 0)
    return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}", error_len, valid_up_to);
}

std::expected<void, Utf8Error> validate_utf8(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    auto d = decode_utf8_at(bytes, pos);
    // valid_up_to is the start of the failing sequence, so "ab\xFF" gives {2, 1} and "ab\xE2\x82"
    // gives {2, 0}.
    if (!d) return std::unexpected(Utf8Error{.valid_up_to = pos, .error_len = d.error()});
    pos += d->len;
  }
  return {};
}

bool is_valid_utf8(std::string_view bytes) { return validate_utf8(bytes).has_value(); }

std::expected<std::u32string, Utf8Error> decode_utf8(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    auto d = decode_utf8_at(bytes, pos);
    if (!d) return std::unexpected(Utf8Error{.valid_up_to = pos, .error_len = d.error()});
    out.push_back(d->cp);
    pos += d->len;
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  // Values UTF-8 cannot encode become U+FFFD. U+20AC, for example, gives 0xE0|2, 0x80|2,
  // 0x80|0x2C, that is E2 82 AC.
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string from_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    auto d = decode_utf8_at(bytes, pos);
    if (d) {
      out.append(bytes.substr(pos, d->len));
      pos += d->len;
      continue;
    }
    out.append("\xEF\xBF\xBD");
    // One U+FFFD per rejected sequence. "\xE2\x41" gives U+FFFD then "A", since only the error
    // length is skipped. A sequence cut off by the end gives one U+FFFD and ends the loop.
    pos = d.error() == 0 ? bytes.size() : pos + d.error();
  }
  return out;
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) {
    // Each byte that is not a continuation byte starts one code point.
    if (!is_continuation(static_cast<unsigned char>(c))) ++n;
  }
  return n;
}

std::string_view truncate_chars(std::string_view text, std::size_t max_chars) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_continuation(static_cast<unsigned char>(text[i]))) continue;
    // The cut falls at the lead byte of character max_chars + 1. So max_chars 0 gives an empty
    // view, and a text with at most max_chars leads comes back whole.
    if (seen == max_chars) return text.substr(0, i);
    ++seen;
  }
  return text;
}

std::size_t floor_char_boundary(std::string_view text, std::size_t index) {
  if (index >= text.size()) return text.size();
  while (index > 0 && is_continuation(static_cast<unsigned char>(text[index]))) --index;
  return index;
}

std::size_t display_width(char32_t cp) {
  // C0 controls, DEL and C1 controls take no column; printable ASCII takes one without asking ICU.
  if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return 0;
  if (cp < 0x7F) return 1;
  const auto c = static_cast<UChar32>(cp);
  switch (u_charType(c)) {
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_FORMAT_CHAR:
      return 0;
    default:
      break;
  }
  // Hangul medial vowels and final consonants join the preceding syllable.
  if (cp >= 0x1160 && cp <= 0x11FF) return 0;
  // Wide and Fullwidth take two columns; Ambiguous, Narrow, Halfwidth and Neutral take one.
  const auto width = static_cast<UEastAsianWidth>(u_getIntPropertyValue(c, UCHAR_EAST_ASIAN_WIDTH));
  return width == U_EA_WIDE || width == U_EA_FULLWIDTH ? 2 : 1;
}

namespace {

// Width and byte length of the character at `pos`; an ill-formed sequence
// (or the cut-off one that ends the text) is one column wide.
std::pair<std::size_t, std::size_t> width_step(std::string_view text, std::size_t pos) {
  const auto b = static_cast<unsigned char>(text[pos]);
  if (b < 0x80) return {display_width(static_cast<char32_t>(b)), 1};
  auto d = decode_utf8_at(text, pos);
  if (!d) return {1, d.error() == 0 ? text.size() - pos : d.error()};
  return {display_width(d->cp), d->len};
}

}  // namespace

std::size_t display_width(std::string_view text) {
  std::size_t columns = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto [width, len] = width_step(text, pos);
    columns += width;
    pos += len;
  }
  return columns;
}

std::string_view truncate_to_width(std::string_view text, std::size_t max_columns) {
  std::size_t columns = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto [width, len] = width_step(text, pos);
    // Stops at the first character that would pass the limit. Zero-width characters right after
    // the last fitting one are still taken, since they add nothing. With max_columns 3, "日本" gives
    // "日".
    if (columns + width > max_columns) break;
    columns += width;
    pos += len;
  }
  return text.substr(0, pos);
}

}  // namespace quelt::unicode
