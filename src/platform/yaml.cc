#include "platform/yaml.h"

#include <locale.h>
#include <yaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <new>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "platform/unicode.h"

namespace quelt::yaml {

std::string YamlError::text() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

namespace {

constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";
constexpr std::string_view kIntTag = "tag:yaml.org,2002:int";
constexpr std::string_view kFloatTag = "tag:yaml.org,2002:float";
constexpr std::string_view kBoolTag = "tag:yaml.org,2002:bool";
constexpr std::string_view kNullTag = "tag:yaml.org,2002:null";
constexpr std::string_view kMergeTag = "tag:yaml.org,2002:merge";
constexpr std::string_view kMergeKey = "<<";
// Stand-in tags for an untagged plain scalar and an untagged quoted or block one.
constexpr std::string_view kPlainTag = "?";
constexpr std::string_view kNonPlainTag = "!";

// ---- UTF-8 ------------------------------------------------------------------

// The well-formed sequence at s[i]; length 0 when there is none.
unicode::Utf8Char utf8_char(std::string_view s, std::size_t i) {
  return unicode::decode_utf8_at(s, i).value_or(unicode::Utf8Char{});
}

// The characters a YAML stream may hold; the event parser refuses any other
// (C0 and C1 controls but tab, line breaks and NEL; DEL; surrogates;
// U+FFFE and U+FFFF).
bool allowed_in_stream(char32_t code) {
  return code == 0x09 || code == 0x0A || code == 0x0D || (code >= 0x20 && code <= 0x7E) ||
         code == 0x85 || (code >= 0xA0 && code <= 0xD7FF) || (code >= 0xE000 && code <= 0xFFFD) ||
         (code >= 0x10000 && code <= 0x10FFFF);
}

// The length of the allowed character at s[i], 0 when there is none there.
std::size_t allowed_char_at(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return allowed_in_stream(c) ? 1 : 0;
  const unicode::Utf8Char u = utf8_char(s, i);
  return u.len != 0 && allowed_in_stream(u.cp) ? u.len : 0;
}

// The text as the event parser may read it: every byte that starts no
// well-formed sequence, and every character a stream may not hold, becomes
// U+FFFD, so such input still reads and every string read is valid UTF-8.
// Nothing when the text needs no change (the usual case: no copy).
std::optional<std::string> repaired_stream(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if ((c >= 0x20 && c < 0x7F) || c == '\n') {
      ++i;
      continue;
    }
    const std::size_t length = allowed_char_at(s, i);
    if (length == 0) break;
    i += length;
  }
  if (i == s.size()) return std::nullopt;
  std::string out(s.substr(0, i));
  out.reserve(s.size() + 8);
  while (i < s.size()) {
    const std::size_t length = allowed_char_at(s, i);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      i += std::max<std::size_t>(1, utf8_char(s, i).len);
    } else {
      out.append(s.substr(i, length));
      i += length;
    }
  }
  return out;
}

// ---- Core-schema typing of plain scalars ------------------------------------

struct Resolved {
  enum class Type { String, Null, Bool, Unsigned, Signed, Float };
  Type type = Type::String;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_octal(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
template <class Pred>
bool all_of(std::string_view s, Pred pred) {
  return !s.empty() && std::all_of(s.begin(), s.end(), pred);
}

bool is_null_form(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

std::optional<bool> bool_form(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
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
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  const std::string copy(s);
  return strtod_l(copy.c_str(), nullptr, c_locale);
}

double parse_decimal_float(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double d = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (ec == std::errc::result_out_of_range || end != s.data() + s.size()) {
    return parse_out_of_range(s);
  }
  return d;
}

// nullopt: not written as an integer; String: an integer form without a
// 64-bit value (octal and hex only; decimals fall back to float).
std::optional<Resolved> int_form(std::string_view s) {
  Resolved r;
  auto unsigned_in_base = [&r](std::string_view digits, int base) {
    const auto [end, ec] =
        std::from_chars(digits.data(), digits.data() + digits.size(), r.unsigned_value, base);
    r.type = (ec == std::errc{} && end == digits.data() + digits.size()) ? Resolved::Type::Unsigned
                                                                         : Resolved::Type::String;
    return r;
  };
  if (s.size() > 2 && s.starts_with("0o") && all_of(s.substr(2), is_octal)) {
    return unsigned_in_base(s.substr(2), 8);
  }
  if (s.size() > 2 && s.starts_with("0x") && all_of(s.substr(2), is_hex)) {
    return unsigned_in_base(s.substr(2), 16);
  }
  const bool signed_text = !s.empty() && (s.front() == '-' || s.front() == '+');
  const std::string_view digits = signed_text ? s.substr(1) : s;
  if (!all_of(digits, is_digit)) return std::nullopt;
  if (s.front() == '-') {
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
    return float_value(parse_decimal_float(s));
  }
  const auto [end, ec] =
      std::from_chars(digits.data(), digits.data() + digits.size(), r.unsigned_value);
  if (ec == std::errc{} && end == digits.data() + digits.size()) {
    r.type = Resolved::Type::Unsigned;
    return r;
  }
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
  return float_value(parse_decimal_float(s));
}

// Whether a plain scalar starting with c may be a null, bool or number;
// most text (names, hosts, rules) starts otherwise and is a string at once.
bool may_start_typed(char c) {
  return is_digit(c) || std::string_view("+-.~nNtTfF").find(c) != std::string_view::npos;
}

Resolved resolve_plain(std::string_view s) {
  Resolved r;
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
  return r;
}

template <class J>
J to_json(const Resolved& r, std::string&& text) {
  switch (r.type) {
    case Resolved::Type::Null:
      return J(nullptr);
    case Resolved::Type::Bool:
      return J(r.boolean);
    case Resolved::Type::Unsigned:
      return J(r.unsigned_value);
    case Resolved::Type::Signed:
      return J(r.signed_value);
    case Resolved::Type::Float:
      return J(r.float_value);
    case Resolved::Type::String:
      break;
  }
  return J(std::move(text));
}

template <class J>
J type_scalar(std::string_view tag, std::string&& text) {
  if (tag == kNonPlainTag || tag == kStrTag) return J(std::move(text));
  if (tag == kNullTag) return J(nullptr);
  if (tag == kBoolTag) {
    const std::optional<bool> b = bool_form(text);
    return b ? J(*b) : J(std::move(text));
  }
  if (tag == kIntTag) {
    const std::optional<Resolved> i = int_form(text);
    return i ? to_json<J>(*i, std::move(text)) : J(std::move(text));
  }
  if (tag == kFloatTag) {
    if (const std::optional<Resolved> f = float_form(text)) return to_json<J>(*f, std::move(text));
    const std::optional<Resolved> i = int_form(text);
    if (!i) return J(std::move(text));
    switch (i->type) {
      case Resolved::Type::Unsigned:
        return J(static_cast<double>(i->unsigned_value));
      case Resolved::Type::Signed:
        return J(static_cast<double>(i->signed_value));
      default:
        return to_json<J>(*i, std::move(text));
    }
  }
  // Untagged plain scalars, and any other tag looked through.
  return to_json<J>(resolve_plain(text), std::move(text));
}

// ---- Reading ----------------------------------------------------------------

// Thrown from inside the reader and the writer to stop at the first error.
struct Abort {
  YamlError error;
};

YamlError plain_error(YamlError::Kind kind, std::string message) {
  return YamlError{.kind = kind, .message = std::move(message), .line = 0, .column = 0};
}

YamlError error_at(YamlError::Kind kind, std::string message, const yaml_mark_t& mark) {
  return YamlError{.kind = kind,
                   .message = std::move(message),
                   .line = mark.line + 1,
                   .column = mark.column + 1};
}

[[noreturn]] void abort_at(YamlError::Kind kind, std::string message, const yaml_mark_t& mark) {
  throw Abort{error_at(kind, std::move(message), mark)};
}

// How much of the document's budget a value uses.
struct Size {
  std::size_t values = 0;
  std::size_t bytes = 0;
};

// Appends a member the caller knows to be new. ordered_map's own insertion
// searches linearly, which a mapping with many keys would make quadratic.
void append_member(json::Value::object_t& object, std::string key, json::Value value) {
  object.emplace(std::move(key), std::move(value));
}
void append_member(json::OrderedValue::object_t& object, std::string key,
                   json::OrderedValue value) {
  using Members = json::OrderedValue::object_t::Container;
  static_cast<Members&>(object).emplace_back(std::move(key), std::move(value));
}

void reserve(json::Value::object_t&, std::size_t) {}
void reserve(json::OrderedValue::object_t& object, std::size_t members) {
  using Members = json::OrderedValue::object_t::Container;
  static_cast<Members&>(object).reserve(members);
}

// The parser's words for the commonest mistakes in this reader's own
// wording; anything else keeps the parser's text.
std::string syntax_message(std::string_view problem, std::string_view context,
                           bool document_empty) {
  if (problem == "mapping values are not allowed in this context") return "illegal map value";
  if (problem == "block sequence entries are not allowed in this context") {
    return "illegal block entry";
  }
  if (problem == "found unexpected end of stream" && context == "while scanning a quoted scalar") {
    return "illegal EOF in scalar";
  }
  if (problem == "found character that cannot start any token") return "unknown token";
  if (problem == "did not find expected ',' or ']'") return "end of sequence flow not found";
  if (problem == "did not find expected ',' or '}'") return "end of map flow not found";
  if (problem == "did not find expected node content" && document_empty) {
    return "unexpected token, no document could be read";
  }
  return std::string(problem);
}

// One libyaml event parser over a text that outlives it.
class EventParser {
 public:
  explicit EventParser(std::string_view text) {
    if (yaml_parser_initialize(&parser_) == 0) throw std::bad_alloc();
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
    yaml_parser_set_encoding(&parser_, YAML_UTF8_ENCODING);
  }
  ~EventParser() { yaml_parser_delete(&parser_); }
  EventParser(const EventParser&) = delete;
  EventParser& operator=(const EventParser&) = delete;

  // The next event into `event` (which the caller deletes); throws Abort on
  // malformed input. document_empty: no node of the current document read.
  void next(yaml_event_t& event, bool document_empty) {
    if (yaml_parser_parse(&parser_, &event) != 0) return;
    if (parser_.error == YAML_MEMORY_ERROR) throw std::bad_alloc();
    const std::string_view problem = parser_.problem ? parser_.problem : "malformed YAML";
    const std::string_view context = parser_.context ? parser_.context : "";
    std::string message = syntax_message(problem, context, document_empty);
    if (parser_.error == YAML_READER_ERROR) {
      throw Abort{plain_error(YamlError::Kind::Syntax, std::move(message))};
    }
    abort_at(YamlError::Kind::Syntax, std::move(message), parser_.problem_mark);
  }

 private:
  yaml_parser_t parser_{};
};

// Owns one parsed event.
struct Event {
  yaml_event_t event{};
  Event() = default;
  ~Event() { yaml_event_delete(&event); }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
};

std::string_view text_of(const yaml_char_t* text) {
  return text ? std::string_view(reinterpret_cast<const char*>(text)) : std::string_view();
}

// Whether read() stops at a second document or read_all() reads them all.
enum class Documents { One, All };

// Builds JSON values from the parser's events with an explicit stack, so
// that nothing here recurses on the document's nesting.
//
// An anchored collection is held once: its value moves into the anchor table
// and the document, like each alias of it, holds a reference (a binary
// value, which YAML text never yields) that is replaced by a copy when the
// document is complete. Every alias charges the anchored value's whole
// expanded size to the budget before anything is copied, so what the copies
// build stays within the budget, and a value made of aliases nested in
// aliases never grows outside it. The nesting an alias brings counts
// towards kMaxDepth where the alias stands, so every value read can be
// walked, copied and written without deep recursion.
template <class J>
class Builder {
 public:
  Builder(Size budget, Documents documents) : budget_(budget), mode_(documents) {}

  std::vector<J> run(std::string_view text) {
    EventParser parser(text);
    for (;;) {
      Event holder;
      yaml_event_t& event = holder.event;
      parser.next(event, stack_.empty() && !root_);
      switch (event.type) {
        case YAML_STREAM_END_EVENT:
          return std::move(documents_);
        case YAML_DOCUMENT_START_EVENT:
          start_document(event.start_mark);
          break;
        case YAML_DOCUMENT_END_EVENT:
          end_document();
          break;
        case YAML_SCALAR_EVENT:
          scalar(event);
          break;
        case YAML_ALIAS_EVENT:
          alias(text_of(event.data.alias.anchor), event.start_mark);
          break;
        case YAML_SEQUENCE_START_EVENT:
          open(false, text_of(event.data.sequence_start.anchor), event.start_mark);
          break;
        case YAML_MAPPING_START_EVENT:
          open(true, text_of(event.data.mapping_start.anchor), event.start_mark);
          break;
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT:
          close();
          break;
        default:
          break;
      }
    }
  }

 private:
  struct Entry {
    std::string key;  // empty for a merge entry
    J value;
    bool merge = false;
  };
  // An open collection. Its items or entries so far sit at the end of
  // items_ or entries_, from index first on; sharing those two stacks spares
  // every collection a buffer of its own.
  struct Frame {
    bool is_map = false;
    std::size_t first = 0;
    std::string anchor;                         // empty when the collection has none
    Size before;                                // used_ before the collection opened
    std::size_t child_height = 0;               // the tallest value in it so far
    bool merges = false;                        // a mapping holds a merge entry
    std::unordered_set<std::string> many_keys;  // written keys, once there are many
    bool has_key = false;                       // a key waits for its value
    std::string key;
    yaml_mark_t key_mark{};
    bool key_merge = false;
  };
  struct Anchored {
    J value;
    Size size;               // what one more copy of it costs
    std::size_t height = 0;  // collections nested in it, itself included
  };
  // A mapping's written keys are checked one by one up to this many, then
  // through a hash set.
  static constexpr std::size_t kLinearKeyCheck = 16;
  static constexpr std::size_t kUnfinished = std::numeric_limits<std::size_t>::max();

  void start_document(const yaml_mark_t& mark) {
    if (mode_ == Documents::One && !documents_.empty()) {
      abort_at(YamlError::Kind::MultipleDocuments, "the stream holds more than one document", mark);
    }
    anchors_.clear();
    names_.clear();
    references_ = 0;
    shared_ = false;
    root_.reset();
  }

  void end_document() {
    J value = root_ ? std::move(*root_) : J(nullptr);
    if (references_ != 0) resolve_references(value);
    documents_.push_back(std::move(value));
    root_.reset();
    anchors_.clear();
    names_.clear();
  }

  bool expecting_key() const {
    return !stack_.empty() && stack_.back().is_map && !stack_.back().has_key;
  }

  void charge(Size size, const yaml_mark_t& mark) {
    used_.values += size.values;
    used_.bytes += size.bytes;
    if (used_.values > budget_.values || used_.bytes > budget_.bytes) {
      abort_at(YamlError::Kind::TooLarge, "document expands beyond the size limit", mark);
    }
  }

  [[noreturn]] static void unsupported_key(const yaml_mark_t& mark) {
    abort_at(YamlError::Kind::UnsupportedKey, "a sequence or mapping cannot be a mapping key",
             mark);
  }

  [[noreturn]] static void too_deep(const yaml_mark_t& mark) {
    abort_at(YamlError::Kind::TooDeep, "recursion limit exceeded", mark);
  }

  static J reference(std::size_t id) {
    return J::binary(typename J::binary_t::container_type{}, id);
  }
  const J& resolved(const J& value) const {
    return value.is_binary() ? anchors_[value.get_binary().subtype()].value : value;
  }

  std::size_t remember(std::string_view name, J value, Size size, std::size_t height) {
    anchors_.push_back(Anchored{std::move(value), size, height});
    names_[std::string(name)] = anchors_.size() - 1;
    return anchors_.size() - 1;
  }

  void scalar(const yaml_event_t& event) {
    const auto& data = event.data.scalar;
    std::string text(reinterpret_cast<const char*>(data.value), data.length);
    const bool plain = data.style == YAML_PLAIN_SCALAR_STYLE;
    const std::string_view tag = data.tag ? text_of(data.tag) : (plain ? kPlainTag : kNonPlainTag);
    if (expecting_key()) {
      const bool untagged_plain = data.tag == nullptr && plain;
      charge(Size{1, text.size()}, event.start_mark);
      if (data.anchor) {
        remember(text_of(data.anchor), type_scalar<J>(tag, std::string(text)), Size{1, text.size()},
                 0);
      }
      const bool merge = (untagged_plain && text == kMergeKey) || tag == kMergeTag;
      // A null key reads as "null", whichever way the null is written.
      if (untagged_plain && is_null_form(text)) text = "null";
      set_key(std::move(text), event.start_mark, merge);
      return;
    }
    J value = type_scalar<J>(tag, std::move(text));
    const Size size{1, value.is_string() ? value.template get_ref<const std::string&>().size() : 0};
    charge(size, event.start_mark);
    if (data.anchor) remember(text_of(data.anchor), value, size, 0);
    add_value(std::move(value), 0);
  }

  void alias(std::string_view name, const yaml_mark_t& mark) {
    const auto found = names_.find(std::string(name));
    if (found == names_.end()) {
      abort_at(YamlError::Kind::Syntax, "the referenced anchor is not defined", mark);
    }
    if (found->second == kUnfinished) {
      abort_at(YamlError::Kind::Syntax, "alias refers to its own unfinished anchor", mark);
    }
    const std::size_t id = found->second;
    const Anchored& anchored = anchors_[id];
    charge(anchored.size, mark);
    if (expecting_key()) {
      const J& value = anchored.value;
      if (value.is_structured()) unsupported_key(mark);
      set_key(value.is_string() ? value.template get<std::string>() : value.dump(), mark, false);
      return;
    }
    if (stack_.size() + anchored.height > kMaxDepth) too_deep(mark);
    if (anchored.value.is_structured()) {
      ++references_;
      shared_ = true;
      add_value(reference(id), anchored.height);
    } else {
      add_value(J(anchored.value), 0);
    }
  }

  bool is_written_key(const Frame& frame, const std::string& key) const {
    if (!frame.many_keys.empty()) return frame.many_keys.contains(key);
    return std::any_of(entries_.begin() + static_cast<std::ptrdiff_t>(frame.first), entries_.end(),
                       [&key](const Entry& entry) { return !entry.merge && entry.key == key; });
  }

  void set_key(std::string key, const yaml_mark_t& mark, bool merge) {
    Frame& top = stack_.back();
    if (!merge) {
      if (is_written_key(top, key)) {
        abort_at(YamlError::Kind::DuplicateKey, "duplicate key \"" + key + "\"", mark);
      }
      if (!top.many_keys.empty()) {
        top.many_keys.insert(key);
      } else if (entries_.size() - top.first >= kLinearKeyCheck) {
        for (std::size_t i = top.first; i < entries_.size(); ++i) {
          if (!entries_[i].merge) top.many_keys.insert(entries_[i].key);
        }
        top.many_keys.insert(key);
      }
    }
    top.has_key = true;
    top.key = std::move(key);
    top.key_mark = mark;
    top.key_merge = merge;
  }

  // A merge value: a mapping, or a sequence of mappings.
  bool mergeable(const J& value) const {
    const J& target = resolved(value);
    if (target.is_object()) return true;
    return target.is_array() && std::all_of(target.begin(), target.end(), [this](const J& item) {
             return resolved(item).is_object();
           });
  }

  void add_value(J value, std::size_t height) {
    if (stack_.empty()) {
      root_.emplace(std::move(value));
      return;
    }
    Frame& top = stack_.back();
    if (!top.is_map) {
      top.child_height = std::max(top.child_height, height);
      items_.push_back(std::move(value));
      return;
    }
    if (top.key_merge) {
      if (!mergeable(value)) {
        abort_at(YamlError::Kind::BadMerge, "a merge key needs a mapping or a sequence of mappings",
                 top.key_mark);
      }
      // The merged members sit one level (a mapping) or two (a sequence of
      // mappings) below the merge value.
      const std::size_t levels = resolved(value).is_object() ? 1 : 2;
      top.child_height = std::max(top.child_height, height > levels ? height - levels : 0);
      top.merges = true;
      shared_ = true;  // merged members may carry references of their own
      entries_.push_back(Entry{{}, std::move(value), true});
    } else {
      top.child_height = std::max(top.child_height, height);
      entries_.push_back(Entry{std::move(top.key), std::move(value), false});
    }
    top.has_key = false;
    top.key.clear();
  }

  void open(bool is_map, std::string_view anchor, const yaml_mark_t& mark) {
    if (expecting_key()) unsupported_key(mark);
    if (stack_.size() >= kMaxDepth) too_deep(mark);
    const Size before = used_;
    charge(Size{1, 0}, mark);
    Frame& frame = stack_.emplace_back();
    frame.is_map = is_map;
    frame.first = is_map ? entries_.size() : items_.size();
    frame.before = before;
    if (!anchor.empty()) {
      frame.anchor = anchor;
      names_[frame.anchor] = kUnfinished;
    }
  }

  void close() {
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    if (frame.has_key && !frame.key_merge) {  // a key without a value has a null one
      entries_.push_back(Entry{std::move(frame.key), J(nullptr), false});
    }
    J value = frame.is_map ? build_map(frame) : build_sequence(frame);
    const std::size_t height = frame.child_height + 1;
    if (frame.anchor.empty()) {
      add_value(std::move(value), height);
      return;
    }
    const Size size{used_.values - frame.before.values, used_.bytes - frame.before.bytes};
    const std::size_t id = remember(frame.anchor, std::move(value), size, height);
    ++references_;
    add_value(reference(id), height);
  }

  J build_sequence(const Frame& frame) {
    J array = J::array();
    auto& items = array.template get_ref<typename J::array_t&>();
    const auto first = items_.begin() + static_cast<std::ptrdiff_t>(frame.first);
    items.reserve(static_cast<std::size_t>(items_.end() - first));
    std::move(first, items_.end(), std::back_inserter(items));
    items_.erase(first, items_.end());
    return array;
  }

  // Written keys in order; each merge entry contributes, at its place, the
  // keys not written in the mapping and not merged before.
  J build_map(const Frame& frame) {
    J object = J::object();
    auto& members = object.template get_ref<typename J::object_t&>();
    const auto first = entries_.begin() + static_cast<std::ptrdiff_t>(frame.first);
    reserve(members, static_cast<std::size_t>(entries_.end() - first));
    if (!frame.merges) {
      for (auto entry = first; entry != entries_.end(); ++entry) {
        append_member(members, std::move(entry->key), std::move(entry->value));
      }
      entries_.erase(first, entries_.end());
      return object;
    }
    std::unordered_set<std::string> taken;
    for (auto entry = first; entry != entries_.end(); ++entry) {
      if (!entry->merge) taken.insert(entry->key);
    }
    auto merge_from = [&](const J& source) {
      for (const auto& [key, value] :
           resolved(source).template get_ref<const typename J::object_t&>()) {
        if (taken.insert(key).second) append_member(members, key, value);
      }
    };
    for (auto entry = first; entry != entries_.end(); ++entry) {
      if (!entry->merge) {
        append_member(members, std::move(entry->key), std::move(entry->value));
        continue;
      }
      const J& target = resolved(entry->value);
      if (target.is_object()) {
        merge_from(target);
      } else {
        for (const J& source : target) merge_from(source);
      }
    }
    entries_.erase(first, entries_.end());
    return object;
  }

  // Replaces every reference in the value by its anchored value, itself
  // resolved: moved when nothing but its own place refers to it, else
  // copied. The nesting is at most kMaxDepth, so this recursion is bounded.
  void resolve_references(J& value) {
    if (value.is_binary()) {
      J& anchored = anchors_[value.get_binary().subtype()].value;
      value = shared_ ? J(anchored) : std::move(anchored);
    }
    if (value.is_array()) {
      for (J& item : value) resolve_references(item);
    } else if (value.is_object()) {
      for (auto& member : value.template get_ref<typename J::object_t&>()) {
        resolve_references(member.second);
      }
    }
  }

  const Size budget_;
  const Documents mode_;
  Size used_;
  std::vector<Frame> stack_;
  std::vector<J> items_;
  std::vector<Entry> entries_;
  std::optional<J> root_;
  // Per document: anchored values by id, the latest id of each anchor name
  // (kUnfinished while its collection is still open), and how many
  // references wait to be resolved.
  std::vector<Anchored> anchors_;
  std::unordered_map<std::string, std::size_t> names_;
  std::size_t references_ = 0;
  bool shared_ = false;  // an alias or a merge may have copied a reference
  std::vector<J> documents_;
};

template <class J>
std::expected<std::vector<J>, YamlError> read_documents(std::string_view text,
                                                        Documents documents) {
  try {
    const std::optional<std::string> repaired = repaired_stream(text);
    const std::string_view input = repaired ? std::string_view(*repaired) : text;
    Builder<J> builder(
        Size{std::max(kMinValueBudget, text.size()), std::max(kMinByteBudget, text.size())},
        documents);
    return builder.run(input);
  } catch (const Abort& abort) {
    return std::unexpected(abort.error);
  } catch (const std::bad_alloc&) {
    return std::unexpected(plain_error(YamlError::Kind::TooLarge, "out of memory"));
  } catch (const std::exception& e) {
    return std::unexpected(plain_error(YamlError::Kind::Syntax, e.what()));
  }
}

template <class J>
std::expected<J, YamlError> read_one(std::string_view text) {
  auto documents = read_documents<J>(text, Documents::One);
  if (!documents) return std::unexpected(std::move(documents.error()));
  if (documents->empty()) {
    return std::unexpected(
        plain_error(YamlError::Kind::NoDocument, "the stream holds no document"));
  }
  return std::move(documents->front());
}

// ---- Writing ----------------------------------------------------------------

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
    } catch (const Abort& abort) {
      return std::unexpected(abort.error);
    } catch (const std::bad_alloc&) {
      return std::unexpected(plain_error(YamlError::Kind::Unwritable, "out of memory"));
    } catch (const std::exception& e) {
      return std::unexpected(plain_error(YamlError::Kind::Unwritable, e.what()));
    } catch (...) {
      return std::unexpected(
          plain_error(YamlError::Kind::Unwritable, "unknown YAML writer failure"));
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
    throw Abort{plain_error(kind, std::move(message))};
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

std::expected<json::Value, YamlError> read(std::string_view text) {
  return read_one<json::Value>(text);
}

std::expected<json::OrderedValue, YamlError> read_ordered(std::string_view text) {
  return read_one<json::OrderedValue>(text);
}

std::expected<std::vector<json::Value>, YamlError> read_all(std::string_view text) {
  return read_documents<json::Value>(text, Documents::All);
}

std::expected<std::vector<json::OrderedValue>, YamlError> read_all_ordered(std::string_view text) {
  return read_documents<json::OrderedValue>(text, Documents::All);
}

std::expected<std::string, YamlError> write(const json::Value& value) {
  return Writer<json::Value>().run(value);
}

std::expected<std::string, YamlError> write(const json::OrderedValue& value) {
  return Writer<json::OrderedValue>().run(value);
}

}  // namespace quelt::yaml
