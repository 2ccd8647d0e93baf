#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <new>
#include <string>

#include "platform/yaml.h"
#include "platform/yaml_scalar.h"

namespace quelt::yaml {
namespace {

// Thrown inside the writer to stop at the first error.
struct WriterAbort {
  YamlError error;
};

YamlError writer_error(YamlError::Kind kind, std::string message) {
  return YamlError{.kind = kind, .message = std::move(message), .line = 0, .column = 0};
}

bool is_yaml11_word(std::string_view s) {
  static constexpr std::string_view kWords[] = {"y",  "Y",   "yes", "Yes", "YES", "n",
                                                "N",  "no",  "No",  "NO",  "on",  "On",
                                                "ON", "off", "Off", "OFF", "<<",  "="};
  return std::find(std::begin(kWords), std::end(kWords), s) != std::end(kWords);
}

// Code points that a plain scalar cannot carry and a double-quoted one writes
// as an escape: C1 controls (NEL among them), the line and paragraph
// separators, the byte order mark and the two non-characters U+FFFE/U+FFFF.
// go-yaml refuses most of them raw anywhere in a document; the separators
// and NEL would be read as line breaks by YAML 1.1 readers.
bool is_escaped_code_point(std::uint32_t code) {
  return (code >= 0x80 && code <= 0x9F) || code == 0x2028 || code == 0x2029 || code == 0xFEFF ||
         code == 0xFFFE || code == 0xFFFF;
}

enum class Chars { Plain, Quote, Invalid };

// One pass over a string's characters: Invalid when it is not UTF-8, Quote
// when a character or pair of characters rules out a plain scalar.
Chars scan_chars(std::string_view s) {
  bool quote = false;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const unicode::Utf8Char u = utf8_char(s, i);
      if (u.len == 0) return Chars::Invalid;
      quote = quote || is_escaped_code_point(u.cp);
      i += u.len;
      continue;
    }
    if (!quote) {
      if (c < 0x20 || c == 0x7F) {
        quote = true;
      } else if (c == ':') {
        quote = i + 1 < s.size() && (s[i + 1] == ' ' || s[i + 1] == '\t');
      } else if (c == '#') {
        quote = i > 0 && (s[i - 1] == ' ' || s[i - 1] == '\t');
      }
    }
    ++i;
  }
  return quote ? Chars::Quote : Chars::Plain;
}

// True when a plain scalar of this text would read back as something other
// than this same string, in YAML 1.2 (core schema) or in YAML 1.1. The
// characters inside are judged by scan_chars.
bool form_needs_quotes(std::string_view s) {
  if (s.empty()) return true;
  const char first = s.front();
  // Numbers in every notation (1_000, 0b101, 1:30, 1.2.3.4, .5, -1, +.5).
  if (is_digit(first)) return true;
  if ((first == '-' || first == '+' || first == '.') && s.size() > 1 &&
      (is_digit(s[1]) || s[1] == '.')) {
    return true;
  }
  if (std::string_view("-?:,[]{}#&*!|>'\"%@`").find(first) != std::string_view::npos) return true;
  const char last = s.back();
  if (first == ' ' || first == '\t' || last == ' ' || last == '\t' || last == ':') return true;
  return resolve_plain(s).type != Resolved::Type::String || is_yaml11_word(s);
}

void append_float(std::string& out, double d) {
  if (std::isnan(d)) {
    out += ".nan";
    return;
  }
  if (std::isinf(d)) {
    out += d > 0 ? ".inf" : "-.inf";
    return;
  }
  char buffer[64];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, d);
  const std::string_view text(buffer, ec == std::errc{} ? end : buffer);
  // A float keeps a "." so that no reader takes it for an integer, and YAML
  // 1.1 readers want one before the exponent too.
  const std::size_t exponent = std::min(text.find_first_of("eE"), text.size());
  if (text.substr(0, exponent).find('.') == std::string_view::npos) {
    out.append(text.substr(0, exponent));
    out += ".0";
    out.append(text.substr(exponent));
  } else {
    out.append(text);
  }
}

template <class T>
void append_integer(std::string& out, T n) {
  char buffer[24];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, n);
  out.append(buffer, end);
}

void append_hex_escape(std::string& out, char kind, std::uint32_t code, int digits) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '\\';
  out += kind;
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xF];
}

// The text as a double-quoted scalar; s is valid UTF-8. Characters that need
// no escape are copied in runs. NEL is written \x85, not \N, which some
// readers decode to a lone byte that is not UTF-8.
void append_quoted(std::string& out, std::string_view s) {
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t length = 1;
    std::uint32_t code = c;
    if (c >= 0x80) {
      const unicode::Utf8Char u = utf8_char(s, i);
      length = u.len;
      code = u.cp;
      if (!is_escaped_code_point(code)) {
        i += length;
        continue;
      }
    } else if (c >= 0x20 && c != 0x7F && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    out.append(s.substr(run, i - run));
    switch (code) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case 0x2028:
        out += "\\L";
        break;
      case 0x2029:
        out += "\\P";
        break;
      default:
        if (code <= 0xFF) {
          append_hex_escape(out, 'x', code, 2);
        } else {
          append_hex_escape(out, 'u', code, 4);
        }
    }
    i += length;
    run = i;
  }
  out.append(s.substr(run));
  out += '"';
}

// A block-style emitter writing straight into one string. Layout: a mapping
// puts a nested non-empty collection on the lines after its key, indented by
// two; a sequence item starts a nested mapping on the dash's line and a
// nested sequence on the next line; empty collections stay on their line as
// [] and {}.
template <class J>
class Writer {
 public:
  std::expected<std::string, YamlError> run(const J& value) {
    try {
      out_.reserve(kInitialCapacity);
      if (is_block(value)) {
        block(value, 0, 0, Start::OwnLine);
      } else {
        inline_value(value, 0);
        out_ += '\n';
      }
      return std::move(out_);
    } catch (const WriterAbort& abort) {
      return std::unexpected(abort.error);
    } catch (const std::bad_alloc&) {
      return std::unexpected(writer_error(YamlError::Kind::Unwritable, "out of memory"));
    } catch (const std::exception& e) {
      return std::unexpected(writer_error(YamlError::Kind::Unwritable, e.what()));
    } catch (...) {
      return std::unexpected(
          writer_error(YamlError::Kind::Unwritable, "unknown YAML writer failure"));
    }
  }

 private:
  static constexpr std::size_t kInitialCapacity = 4096;
  // Longest key written as "key: value"; YAML readers (go-yaml among them)
  // refuse longer implicit keys, so those take the explicit "? key" form.
  static constexpr std::size_t kMaxImplicitKey = 1024;

  // Whether a collection's first line follows a "- " or ": " already written
  // on the current line, or is a line of its own.
  enum class Start { OwnLine, Inline };

  [[noreturn]] static void fail(YamlError::Kind kind, std::string message) {
    throw WriterAbort{writer_error(kind, std::move(message))};
  }

  static bool is_block(const J& value) {
    return (value.is_object() || value.is_array()) && !value.empty();
  }

  static void check_depth(std::size_t depth) {
    if (depth >= kMaxDepth) fail(YamlError::Kind::TooDeep, "recursion limit exceeded");
  }

  void indent(std::size_t width) { out_.append(width, ' '); }

  void string(std::string_view s) {
    const Chars chars = scan_chars(s);
    if (chars == Chars::Invalid) fail(YamlError::Kind::InvalidUtf8, "string is not valid UTF-8");
    if (chars == Chars::Quote || form_needs_quotes(s)) {
      append_quoted(out_, s);
    } else {
      out_.append(s);
    }
  }

  // A scalar, or an empty collection, on the current line.
  void inline_value(const J& value, std::size_t depth) {
    switch (value.type()) {
      case json::Value::value_t::null:
        out_ += '~';
        return;
      case json::Value::value_t::boolean:
        out_ += value.template get<bool>() ? "true" : "false";
        return;
      case json::Value::value_t::number_integer:
        append_integer(out_, value.template get<std::int64_t>());
        return;
      case json::Value::value_t::number_unsigned:
        append_integer(out_, value.template get<std::uint64_t>());
        return;
      case json::Value::value_t::number_float:
        append_float(out_, value.template get<double>());
        return;
      case json::Value::value_t::string:
        string(value.template get_ref<const std::string&>());
        return;
      case json::Value::value_t::array:
        check_depth(depth);
        out_ += "[]";
        return;
      case json::Value::value_t::object:
        check_depth(depth);
        out_ += "{}";
        return;
      case json::Value::value_t::binary:
        fail(YamlError::Kind::Unwritable, "a binary value has no YAML form");
      case json::Value::value_t::discarded:
        fail(YamlError::Kind::Unwritable, "a discarded value has no YAML form");
    }
  }

  // A non-empty collection whose lines are indented by width.
  void block(const J& value, std::size_t width, std::size_t depth, Start start) {
    check_depth(depth);
    if (value.is_object()) {
      mapping(value.template get_ref<const typename J::object_t&>(), width, depth, start);
    } else {
      sequence(value.template get_ref<const typename J::array_t&>(), width, depth, start);
    }
  }

  void mapping(const typename J::object_t& members, std::size_t width, std::size_t depth,
               Start start) {
    for (const auto& [key, item] : members) {
      if (start == Start::OwnLine) indent(width);
      start = Start::OwnLine;
      const std::size_t key_start = out_.size();
      string(key);
      if (out_.size() - key_start > kMaxImplicitKey) {
        // Only the key itself moves.
        out_.insert(key_start, "? ");
        out_ += '\n';
        indent(width);
        out_ += ':';
        if (is_block(item)) {
          out_ += ' ';
          block(item, width + 2, depth + 1, Start::Inline);
          continue;
        }
      } else {
        out_ += ':';
        if (is_block(item)) {
          out_ += '\n';
          block(item, width + 2, depth + 1, Start::OwnLine);
          continue;
        }
      }
      out_ += ' ';
      inline_value(item, depth + 1);
      out_ += '\n';
    }
  }

  void sequence(const typename J::array_t& items, std::size_t width, std::size_t depth,
                Start start) {
    for (const J& item : items) {
      if (start == Start::OwnLine) indent(width);
      start = Start::OwnLine;
      if (!is_block(item)) {
        out_ += "- ";
        inline_value(item, depth + 1);
        out_ += '\n';
      } else if (item.is_object()) {
        out_ += "- ";
        block(item, width + 2, depth + 1, Start::Inline);
      } else {
        out_ += "-\n";
        block(item, width + 2, depth + 1, Start::OwnLine);
      }
    }
  }

  std::string out_;
};

}  // namespace

std::expected<std::string, YamlError> write(const json::Value& value) {
  return Writer<json::Value>().run(value);
}

std::expected<std::string, YamlError> write(const json::OrderedValue& value) {
  return Writer<json::OrderedValue>().run(value);
}

}  // namespace quelt::yaml
