/*
 * Turns JSON value trees into text and reads text back into them. One template, write_value,
 * serves both Value and OrderedValue: it switches on the node's type and recurses into arrays and
 * objects, passing a depth that is used only for pretty indentation. Strings go through
 * append_string and numbers through the append_* writers, so dump and the append helpers produce
 * the same text. parse hands the whole reading job to read_text from the strict reader.
 * debug_quote and is_utf8 use the UTF-8 decoder in platform/unicode.h, and member and
 * non_negative_integer are small lookups on parsed trees.
 */
#include "platform/json.h"

#include <charconv>
#include <cmath>
#include <string>
#include <system_error>

#include "platform/json_reader.h"
#include "platform/unicode.h"

namespace quelt::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Length of the well-formed UTF-8 sequence at `i`, or 0 when the bytes there
// are not one.
std::size_t utf8_length(std::string_view s, std::size_t i) {
  const auto decoded = unicode::decode_utf8_at(s, i);
  return decoded ? decoded->len : 0;
}

template <class J>
void write_value(std::string& out, const J& v, bool pretty, int depth);

// Two spaces per level of depth, so depth 2 gives a line break followed by four spaces.
void newline_indent(std::string& out, int depth) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

template <class J>
void write_value(std::string& out, const J& v, bool pretty, int depth) {
  using nlohmann::detail::value_t;
  switch (v.type()) {
    case value_t::null:
    // A discarded value, like null, is written as "null" rather than left out, so the output is
    // still JSON.
    case value_t::discarded:
      out += "null";
      return;
    case value_t::boolean:
      out += *v.template get_ptr<const typename J::boolean_t*>() ? "true" : "false";
      return;
    case value_t::number_integer:
      append_i64(out, *v.template get_ptr<const typename J::number_integer_t*>());
      return;
    case value_t::number_unsigned:
      append_u64(out, *v.template get_ptr<const typename J::number_unsigned_t*>());
      return;
    case value_t::number_float:
      append_f64(out, *v.template get_ptr<const typename J::number_float_t*>());
      return;
    case value_t::string:
      append_string(out, *v.template get_ptr<const typename J::string_t*>());
      return;
    case value_t::binary: {
      // Not produced by our readers; written as its bytes.
      const auto& bytes = *v.template get_ptr<const typename J::binary_t*>();
      out.push_back('[');
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) out.push_back(',');
        append_u64(out, bytes[i]);
      }
      out.push_back(']');
      return;
    }
    case value_t::array: {
      const auto& items = *v.template get_ptr<const typename J::array_t*>();
      out.push_back('[');
      bool first = true;
      for (const auto& item : items) {
        if (!first) out.push_back(',');
        first = false;
        // In pretty mode each item starts on its own line, one level deeper than its bracket. The
        // closing bracket returns to the container's depth only when there were items, so an empty
        // array stays "[]".
        if (pretty) newline_indent(out, depth + 1);
        write_value(out, item, pretty, depth + 1);
      }
      if (pretty && !items.empty()) newline_indent(out, depth);
      out.push_back(']');
      return;
    }
    case value_t::object: {
      const auto& members = *v.template get_ptr<const typename J::object_t*>();
      out.push_back('{');
      bool first = true;
      // Members come out in the container's own order: sorted by key for Value, insertion order
      // for OrderedValue.
      for (const auto& [key, member] : members) {
        if (!first) out.push_back(',');
        first = false;
        if (pretty) newline_indent(out, depth + 1);
        append_string(out, key);
        out += pretty ? ": " : ":";
        write_value(out, member, pretty, depth + 1);
      }
      if (pretty && !members.empty()) newline_indent(out, depth);
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

std::string JsonError::text() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::expected<Value, JsonError> parse(std::string_view text) {
  // The callback reads one value from the Source; read_text supplies the syntax rules and the
  // error positions around it.
  return read_text(text, [](Source& source) { return source.value(); });
}

std::string dump(const Value& value) {
  std::string out;
  write_value(out, value, false, 0);
  return out;
}

std::string dump(const OrderedValue& value) {
  std::string out;
  write_value(out, value, false, 0);
  return out;
}

std::string dump_pretty(const Value& value) {
  std::string out;
  write_value(out, value, true, 0);
  return out;
}

std::string dump_pretty(const OrderedValue& value) {
  std::string out;
  write_value(out, value, true, 0);
  return out;
}

void append_compact(std::string& out, const Value& value) { write_value(out, value, false, 0); }

void append_string(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t i = 0;
  // Each round copies a run of plain ASCII in one go, then handles a single byte that needs
  // treatment: a quotation mark, a backslash, a control byte or the start of a non-ASCII sequence.
  while (i < text.size()) {
    // Copy the longest run that needs no treatment in one go.
    std::size_t run = i;
    while (run < text.size()) {
      const auto c = static_cast<unsigned char>(text[run]);
      if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
      ++run;
    }
    out.append(text.substr(i, run - i));
    i = run;
    if (i >= text.size()) break;
    const auto c = static_cast<unsigned char>(text[i]);
    // A well-formed multibyte sequence is copied whole. A bad byte becomes one U+FFFD and scanning
    // resumes at the very next byte, so a lone "\xC3" turns into a single replacement character.
    if (c >= 0x80) {
      const std::size_t n = utf8_length(text, i);
      if (n == 0) {
        out.append(kReplacement);
        ++i;
      } else {
        out.append(text.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
    ++i;
  }
  out.push_back('"');
}

std::string float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Shortest round-trip digits, laid out the way serde_json (ryu) does.
  char buf[64];
  // Scientific format with no precision yields the shortest digits that read back, e.g. 1234.5
  // gives "1.2345e+03". The code then strips the point to get the digits and reads the exponent.
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, ec == std::errc() ? static_cast<std::size_t>(end - buf) : 0);
  std::string out;
  std::size_t i = 0;
  if (i < sci.size() && sci[i] == '-') {
    out.push_back('-');
    ++i;
  }
  std::string digits;
  while (i < sci.size() && sci[i] != 'e') {
    if (sci[i] != '.') digits.push_back(sci[i]);
    ++i;
  }
  int exponent = 0;
  if (i < sci.size())
    std::from_chars(sci.data() + i + (sci[i + 1] == '+' ? 2 : 1), sci.data() + sci.size(),
                    exponent);
  const int length = static_cast<int>(digits.size());
  // Worked examples. 1234.5 has digits "12345" and exponent 3, so kk=4 and k=-1, and the second
  // branch writes "1234.5". 2.0 has digits "2" with kk=1 and k=0, and the first branch writes
  // "2.0". 0.00025 has digits "25" with kk=-3, and the third branch writes "0.00025". 1e300 has
  // kk=301 and falls to the last branch, giving "1e300".
  const int kk = exponent + 1;  // 10^(kk-1) <= |value| < 10^kk
  const int k = kk - length;
  // Whole numbers up to 16 integer digits are written out with trailing zeros and ".0": 1e15
  // becomes "1000000000000000.0", while 1e16 (kk=17) becomes "1e16".
  if (0 <= k && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (0 < kk && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (-5 < kk && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
  return out;
}

void append_f64(std::string& out, double value) {
  // JSON has no literal for NaN or infinity, so these become null. float_text's own "NaN" and
  // "inf" never reach JSON text through this path.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  out += float_text(value);
}

void append_u64(std::string& out, std::uint64_t value) {
  // 24 bytes hold the longest 64-bit integer text, which is 20 characters, including the minus
  // sign of the smallest signed value.
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

void append_i64(std::string& out, std::int64_t value) {
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    // This works by code point, unlike append_string: each undecodable byte becomes U+FFFD and
    // advances by one byte.
    const auto decoded = unicode::decode_utf8_at(text, i);
    if (!decoded) {
      out.append(kReplacement);
      ++i;
      continue;
    }
    const std::size_t n = decoded->len;
    const std::uint32_t cp = decoded->cp;
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
          char buf[8];
          const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, cp, 16);
          out += "\\u{";
          out.append(buf, end);
          out.push_back('}');
        } else {
          // Printable characters keep their original UTF-8 bytes.
          out.append(text.substr(i, n));
        }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

bool is_utf8(std::string_view bytes) { return unicode::is_valid_utf8(bytes); }

const Value* member(const Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

std::optional<std::uint64_t> non_negative_integer(const Value& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

}  // namespace quelt::json
