#include <locale.h>
#include <yaml.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <new>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "platform/unicode.h"
#include "platform/yaml.h"
#include "platform/yaml_scalar.h"
#include "platform/yaml_tree.h"
#include "platform/yaml_tree_writer.h"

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

// Whether the 16 bytes at `p` are all printable ASCII (0x20 to 0x7E) or
// line feeds, tested side by side (in one SSE2 register on x86-64): most of
// a document is such text.
bool plain_ascii_block(const char* p) {
  using Bytes = unsigned char __attribute__((vector_size(16)));
  Bytes bytes;
  std::memcpy(&bytes, p, sizeof bytes);
  // Each lane all ones where the byte is allowed, zero elsewhere.
  const auto allowed = (bytes - 0x20 < 0x5F) | (bytes == '\n');
  std::uint64_t lanes[2];
  static_assert(sizeof allowed == sizeof lanes);
  std::memcpy(lanes, &allowed, sizeof lanes);
  return (lanes[0] & lanes[1]) == ~std::uint64_t{0};
}

// The text as the event parser may read it: every byte that starts no
// well-formed sequence, and every character a stream may not hold, becomes
// U+FFFD, so such input still reads and every string read is valid UTF-8.
// Nothing when the text needs no change (the usual case: no copy).
std::optional<std::string> repaired_stream(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (s.size() - i >= 16 && plain_ascii_block(s.data() + i)) {
      i += 16;
      continue;
    }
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

// What a scalar with this tag (or stand-in tag) reads as; String keeps its text.
Resolved resolve_tagged(std::string_view tag, std::string_view text) {
  if (tag == kNonPlainTag || tag == kStrTag) return Resolved{};
  if (tag == kNullTag) return Resolved{.type = Resolved::Type::Null};
  if (tag == kBoolTag) {
    const std::optional<bool> b = bool_form(text);
    return b ? Resolved{.type = Resolved::Type::Bool, .boolean = *b} : Resolved{};
  }
  if (tag == kIntTag) return int_form(text).value_or(Resolved{});
  if (tag == kFloatTag) {
    if (const std::optional<Resolved> f = float_form(text)) return *f;
    const std::optional<Resolved> i = int_form(text);
    if (!i) return Resolved{};
    switch (i->type) {
      case Resolved::Type::Unsigned:
        return Resolved{.type = Resolved::Type::Float,
                        .float_value = static_cast<double>(i->unsigned_value)};
      case Resolved::Type::Signed:
        return Resolved{.type = Resolved::Type::Float,
                        .float_value = static_cast<double>(i->signed_value)};
      default:
        return *i;
    }
  }
  // Untagged plain scalars, and any other tag looked through.
  return resolve_plain(text);
}

template <class J>
J type_scalar(std::string_view tag, std::string&& text) {
  const Resolved r = resolve_tagged(tag, text);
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
void append_member(json::Value::object_t& object, std::string&& key, json::Value&& value) {
  object.emplace(std::move(key), std::move(value));
}
void append_member(json::OrderedValue::object_t& object, std::string&& key,
                   json::OrderedValue&& value) {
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

// Owns one parsed event. Left uninitialized: the parser clears an event
// before it fills it, and every Event is handed to the parser at once.
struct Event {
  yaml_event_t event;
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

// Where the items of one sequence go instead of into the document: the
// sequence the root mapping writes under `key` (not one it merges, and not
// an anchored one, which an alias may still want whole).
struct ItemStream {
  std::string_view key;
  const std::function<void(const Node&)>& take_item;
};

template <class J>
J json_of(const Node& node) {
  if constexpr (std::is_same_v<J, json::OrderedValue>) {
    return node.to_ordered_json();
  } else {
    return node.to_json();
  }
}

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
  Builder(Size budget, Documents documents, const ItemStream* stream = nullptr)
      : budget_(budget), mode_(documents), stream_(stream) {}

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
          if (!scalar_into_item(event)) scalar(event);
          break;
        case YAML_ALIAS_EVENT:
          leave_item_tree();
          alias(text_of(event.data.alias.anchor), event.start_mark);
          break;
        case YAML_SEQUENCE_START_EVENT: {
          const std::string_view anchor = text_of(event.data.sequence_start.anchor);
          if (!open_in_item(false, anchor, event.start_mark)) open(false, anchor, event.start_mark);
          break;
        }
        case YAML_MAPPING_START_EVENT: {
          const std::string_view anchor = text_of(event.data.mapping_start.anchor);
          if (!open_in_item(true, anchor, event.start_mark)) open(true, anchor, event.start_mark);
          break;
        }
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT:
          if (!close_in_item()) close();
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
    bool streamed = false;  // items go to the stream, not into the sequence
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
  // How many streamed items are handed over together.
  static constexpr std::size_t kItemBatch = 64;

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
    if (references_ != 0) resolve_references(value, shared_ ? AnchorUse::Copy : AnchorUse::Move);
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

  void set_key(std::string&& key, const yaml_mark_t& mark, bool merge) {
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

  void add_value(J&& value, std::size_t height) {
    if (stack_.empty()) {
      root_.emplace(std::move(value));
      return;
    }
    Frame& top = stack_.back();
    if (top.streamed) {
      hand_over(std::move(value));
      return;
    }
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
      entries_.emplace_back(std::string(), std::move(value), true);
    } else {
      top.child_height = std::max(top.child_height, height);
      entries_.emplace_back(std::move(top.key), std::move(value), false);
    }
    top.has_key = false;
    top.key.clear();
  }

  // Whether a sequence opening now is the one whose items are streamed.
  bool opens_streamed(bool is_map, std::string_view anchor) const {
    if (stream_ == nullptr || is_map || !anchor.empty() || stack_.size() != 1) return false;
    const Frame& root = stack_.front();
    return root.is_map && root.has_key && !root.key_merge && root.key == stream_->key;
  }

  // A whole item, its references replaced by copies: the anchors stay for
  // the aliases still to come.
  void hand_over(J&& item) {
    hand_over_waiting_items();
    if (item.is_binary()) item = J(anchors_[item.get_binary().subtype()].value);
    if (references_ != 0) resolve_references(item, AnchorUse::Copy);
    const Tree tree = Tree::from_json(item);
    stream_->take_item(tree.root());
  }

  // ---- Streamed items, read into a tree ----
  //
  // An item of the streamed list is read straight into item_tree_, which
  // keeps its buffers from one item to the next, so an item costs no
  // allocation and no J value. This covers items without anchors, aliases
  // and merge keys, which is nearly every item; the same checks as above
  // apply (budget, nesting, keys). When an item shows one of those, what is
  // read of it so far becomes J frames and the item goes on as a J value
  // (hand_over() then copies it into a tree once whole).

  // An open collection of the item being read into the tree.
  struct ItemFrame {
    std::uint32_t index = 0;  // its entry in item_tree_
    bool is_map = false;
    Size before;                   // used_ before it opened
    std::size_t child_height = 0;  // the tallest value in it so far
    std::size_t members = 0;
    bool has_key = false;  // a key waits for its value
    TreeWriter::TextRef key;
    yaml_mark_t key_mark{};
    std::unordered_set<std::string> many_keys;  // written keys, once there are many
  };

  // Whether an event at this point belongs to an item read into the tree:
  // one is open, or the streamed list waits for its next item.
  bool item_tree_open() const { return !item_stack_.empty(); }
  bool next_item_starts() const {
    return item_stack_.empty() && !stack_.empty() && stack_.back().streamed;
  }

  bool scalar_into_item(const yaml_event_t& event) {
    if (!item_tree_open() && !next_item_starts()) return false;
    if (!item_tree_open()) item_start_ = item_writer_.mark();
    const auto& data = event.data.scalar;
    if (data.anchor) {
      leave_item_tree();
      return false;
    }
    std::string_view text(reinterpret_cast<const char*>(data.value), data.length);
    const bool plain = data.style == YAML_PLAIN_SCALAR_STYLE;
    const std::string_view tag = data.tag ? text_of(data.tag) : (plain ? kPlainTag : kNonPlainTag);
    if (item_tree_open() && item_stack_.back().is_map && !item_stack_.back().has_key) {
      const bool untagged_plain = data.tag == nullptr && plain;
      if ((untagged_plain && text == kMergeKey) || tag == kMergeTag) {
        leave_item_tree();
        return false;
      }
      charge(Size{1, text.size()}, event.start_mark);
      // A null key reads as "null", whichever way the null is written.
      if (untagged_plain && is_null_form(text)) text = "null";
      set_item_key(text, event.start_mark);
      return true;
    }
    // Most scalars carry no tag: those skip the tag comparisons.
    const Resolved r = data.tag != nullptr ? resolve_tagged(tag, text)
                       : plain             ? resolve_plain(text)
                                           : Resolved{};
    const bool is_string = r.type == Resolved::Type::String;
    charge(Size{1, is_string ? text.size() : 0}, event.start_mark);
    const TreeWriter::TextRef key = pending_item_key();
    switch (r.type) {
      case Resolved::Type::String:
        item_writer_.add_scalar(Node::Kind::String, 0, item_writer_.add_text(text), key);
        break;
      case Resolved::Type::Null:
        item_writer_.add_scalar(Node::Kind::Null, 0, {}, key);
        break;
      case Resolved::Type::Bool:
        item_writer_.add_scalar(Node::Kind::Bool, r.boolean ? 1 : 0, {}, key);
        break;
      case Resolved::Type::Unsigned:
        item_writer_.add_scalar(Node::Kind::Unsigned, r.unsigned_value, {}, key);
        break;
      case Resolved::Type::Signed:
        item_writer_.add_scalar(Node::Kind::Signed, static_cast<std::uint64_t>(r.signed_value), {},
                                key);
        break;
      case Resolved::Type::Float:
        item_writer_.add_scalar(Node::Kind::Float, std::bit_cast<std::uint64_t>(r.float_value), {},
                                key);
        break;
    }
    value_added_to_item(0);
    return true;
  }

  bool open_in_item(bool is_map, std::string_view anchor, const yaml_mark_t& mark) {
    if (!item_tree_open() && !next_item_starts()) return false;
    if (!item_tree_open()) item_start_ = item_writer_.mark();
    if (!anchor.empty()) {
      leave_item_tree();
      return false;
    }
    if (item_tree_open() && item_stack_.back().is_map && !item_stack_.back().has_key) {
      unsupported_key(mark);
    }
    if (stack_.size() + item_stack_.size() >= kMaxDepth) too_deep(mark);
    const Size before = used_;
    charge(Size{1, 0}, mark);
    const std::uint32_t index =
        item_writer_.open(is_map ? Node::Kind::Mapping : Node::Kind::Sequence, pending_item_key());
    ItemFrame& frame = item_stack_.emplace_back();
    frame.index = index;
    frame.is_map = is_map;
    frame.before = before;
    return true;
  }

  bool close_in_item() {
    if (!item_tree_open()) return false;
    ItemFrame& frame = item_stack_.back();
    if (frame.has_key) item_writer_.add_scalar(Node::Kind::Null, 0, {}, frame.key);
    item_writer_.close(frame.index);
    const std::size_t height = frame.child_height + 1;
    item_stack_.pop_back();
    value_added_to_item(height);
    return true;
  }

  // The key of the value about to be added: the open mapping's waiting key,
  // or none in a sequence and for the item itself.
  TreeWriter::TextRef pending_item_key() const {
    return item_tree_open() && item_stack_.back().is_map ? item_stack_.back().key
                                                         : TreeWriter::TextRef{};
  }

  // Books a value just completed in the item; when it was the item itself,
  // the item waits to be handed over with the next ones.
  void value_added_to_item(std::size_t height) {
    if (!item_tree_open()) {
      waiting_items_.push_back(item_start_.entries);
      if (waiting_items_.size() == kItemBatch) hand_over_waiting_items();
      return;
    }
    ItemFrame& top = item_stack_.back();
    top.child_height = std::max(top.child_height, height);
    top.has_key = false;
    ++top.members;
  }

  void set_item_key(std::string_view key, const yaml_mark_t& mark) {
    ItemFrame& top = item_stack_.back();
    if (item_key_written(top, key)) {
      abort_at(YamlError::Kind::DuplicateKey, "duplicate key \"" + std::string(key) + "\"", mark);
    }
    if (!top.many_keys.empty()) {
      top.many_keys.emplace(key);
    } else if (top.members >= kLinearKeyCheck) {
      for (const std::string_view written : item_keys(top)) top.many_keys.emplace(written);
      top.many_keys.emplace(key);
    }
    top.has_key = true;
    top.key = item_writer_.add_text(key);
    top.key_mark = mark;
  }

  // The keys written so far in an open mapping of the item.
  std::vector<std::string_view> item_keys(const ItemFrame& frame) const {
    std::vector<std::string_view> keys;
    for (std::uint32_t i = frame.index + 1; i < item_writer_.next_index();
         i = item_writer_.after(i)) {
      keys.push_back(item_writer_.node(i).key());
    }
    return keys;
  }

  bool item_key_written(const ItemFrame& frame, std::string_view key) const {
    if (!frame.many_keys.empty()) return frame.many_keys.contains(std::string(key));
    for (std::uint32_t i = frame.index + 1; i < item_writer_.next_index();
         i = item_writer_.after(i)) {
      if (item_writer_.has_key(i, key)) return true;
    }
    return false;
  }

  // Turns what is read of the item so far into J frames, so that the
  // reading goes on as for any other value.
  void leave_item_tree() {
    if (!item_tree_open()) return;
    for (std::size_t level = 0; level < item_stack_.size(); ++level) {
      const ItemFrame& open_frame = item_stack_[level];
      Frame& frame = stack_.emplace_back();
      frame.is_map = open_frame.is_map;
      frame.first = open_frame.is_map ? entries_.size() : items_.size();
      frame.before = open_frame.before;
      frame.child_height = open_frame.child_height;
      // Its finished values sit between its own entry and the next open
      // collection's.
      const std::uint32_t end =
          level + 1 < item_stack_.size() ? item_stack_[level + 1].index : item_writer_.next_index();
      for (std::uint32_t i = open_frame.index + 1; i < end; i = item_writer_.after(i)) {
        const Node value = item_writer_.node(i);
        if (open_frame.is_map) {
          entries_.emplace_back(std::string(value.key()), json_of<J>(value), false);
        } else {
          items_.push_back(json_of<J>(value));
        }
      }
      if (open_frame.has_key) {
        frame.has_key = true;
        frame.key = std::string(item_writer_.text(open_frame.key));
        frame.key_mark = open_frame.key_mark;
      }
    }
    item_stack_.clear();
    item_writer_.truncate(item_start_);
  }

  // Items are handed over in batches rather than one by one as each is
  // read: the event parser and the reader of the items each run longer
  // with their own code in the processor's caches, instead of evicting
  // each other at every item.
  void hand_over_waiting_items() {
    for (const std::uint32_t root : waiting_items_) stream_->take_item(item_writer_.node(root));
    waiting_items_.clear();
    item_writer_.truncate({});
  }

  void open(bool is_map, std::string_view anchor, const yaml_mark_t& mark) {
    if (expecting_key()) unsupported_key(mark);
    if (stack_.size() >= kMaxDepth) too_deep(mark);
    const Size before = used_;
    charge(Size{1, 0}, mark);
    const bool streamed = opens_streamed(is_map, anchor);
    Frame& frame = stack_.emplace_back();
    frame.streamed = streamed;
    frame.is_map = is_map;
    frame.first = is_map ? entries_.size() : items_.size();
    frame.before = before;
    if (!anchor.empty()) {
      frame.anchor = anchor;
      names_[frame.anchor] = kUnfinished;
    }
  }

  void close() {
    // Read in place: a frame is too large to move out for every collection.
    Frame& frame = stack_.back();
    if (frame.streamed) hand_over_waiting_items();
    if (frame.has_key && !frame.key_merge) {  // a key without a value has a null one
      entries_.emplace_back(std::move(frame.key), J(nullptr), false);
    }
    J value = frame.is_map ? build_map(frame) : build_sequence(frame);
    const std::size_t height = frame.child_height + 1;
    const Size before = frame.before;
    const std::string anchor = std::move(frame.anchor);
    stack_.pop_back();
    if (anchor.empty()) {
      add_value(std::move(value), height);
      return;
    }
    const Size size{used_.values - before.values, used_.bytes - before.bytes};
    const std::size_t id = remember(anchor, std::move(value), size, height);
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
        if (taken.insert(key).second) append_member(members, std::string(key), J(value));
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

  // Whether resolving may move an anchored value into its one place (no
  // alias or merge shares it) or must copy it.
  enum class AnchorUse { Copy, Move };

  // Replaces every reference in the value by its anchored value, itself
  // resolved. The nesting is at most kMaxDepth, so this recursion is bounded.
  void resolve_references(J& value, AnchorUse use) {
    if (value.is_binary()) {
      J& anchored = anchors_[value.get_binary().subtype()].value;
      value = use == AnchorUse::Copy ? J(anchored) : std::move(anchored);
    }
    if (value.is_array()) {
      for (J& item : value) resolve_references(item, use);
    } else if (value.is_object()) {
      for (auto& member : value.template get_ref<typename J::object_t&>()) {
        resolve_references(member.second, use);
      }
    }
  }

  const Size budget_;
  const Documents mode_;
  const ItemStream* const stream_;  // borrowed; null when nothing is streamed
  // The item being read into a tree, and its open collections, outermost
  // first.
  Tree item_tree_;
  TreeWriter item_writer_{item_tree_};
  std::vector<ItemFrame> item_stack_;
  // Where the item being read began, and the first entries of the items
  // read but not yet handed over.
  TreeWriter::Mark item_start_;
  std::vector<std::uint32_t> waiting_items_;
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
std::expected<std::vector<J>, YamlError> read_documents(std::string_view text, Documents documents,
                                                        const ItemStream* stream = nullptr) {
  try {
    const std::optional<std::string> repaired = repaired_stream(text);
    const std::string_view input = repaired ? std::string_view(*repaired) : text;
    Builder<J> builder(
        Size{std::max(kMinValueBudget, text.size()), std::max(kMinByteBudget, text.size())},
        documents, stream);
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
std::expected<J, YamlError> read_one(std::string_view text, const ItemStream* stream = nullptr) {
  auto documents = read_documents<J>(text, Documents::One, stream);
  if (!documents) return std::unexpected(std::move(documents.error()));
  if (documents->empty()) {
    return std::unexpected(
        plain_error(YamlError::Kind::NoDocument, "the stream holds no document"));
  }
  return std::move(documents->front());
}

}  // namespace

std::expected<json::Value, YamlError> read(std::string_view text) {
  return read_one<json::Value>(text);
}

std::expected<json::OrderedValue, YamlError> read_ordered(std::string_view text) {
  return read_one<json::OrderedValue>(text);
}

std::expected<json::OrderedValue, YamlError> read_streaming(
    std::string_view text, std::string_view key,
    const std::function<void(const Node&)>& take_item) {
  const ItemStream stream{.key = key, .take_item = take_item};
  auto document = read_one<json::OrderedValue>(text, &stream);
  if (!document || !document->is_object()) return document;
  // A sequence the reading could not stream (merged, aliased or anchored)
  // is handed over now that the document is whole.
  const auto member = document->find(key);
  if (member != document->end() && member->is_array()) {
    try {
      for (const json::OrderedValue& item : *member) {
        const Tree tree = Tree::from_json(item);
        take_item(tree.root());
      }
    } catch (const std::bad_alloc&) {
      return std::unexpected(plain_error(YamlError::Kind::TooLarge, "out of memory"));
    }
    member->get_ref<json::OrderedValue::array_t&>().clear();
  }
  return document;
}

std::expected<std::vector<json::Value>, YamlError> read_all(std::string_view text) {
  return read_documents<json::Value>(text, Documents::All);
}

std::expected<std::vector<json::OrderedValue>, YamlError> read_all_ordered(std::string_view text) {
  return read_documents<json::OrderedValue>(text, Documents::All);
}

}  // namespace quelt::yaml
