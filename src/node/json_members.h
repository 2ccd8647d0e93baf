#pragma once
// Writing the node's JSON form by hand, in the fixed member order the stored
// files and the canonical key depend on. For the node module's own files.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"

namespace quelt::node {

// `"key":`, preceded by a comma unless it is the object's first member.
inline void write_key(std::string& out, std::string_view key, bool first = false) {
  if (!first) out.push_back(',');
  json::append_string(out, key);
  out.push_back(':');
}

// A string, or null.
inline void write_optional(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    json::append_string(out, *text);
  } else {
    out += "null";
  }
}

// Members after the first, written in call order.
class Members {
 public:
  explicit Members(std::string& out) : out_(out) {}

  void text(std::string_view key, std::string_view value) {
    this->key(key);
    json::append_string(out_, value);
  }
  void nullable(std::string_view key, const std::optional<std::string>& value) {
    this->key(key);
    write_optional(out_, value);
  }
  void number(std::string_view key, std::uint64_t value) {
    this->key(key);
    json::append_u64(out_, value);
  }
  template <class N>
  void number(std::string_view key, const std::optional<N>& value) {
    this->key(key);
    if (value) {
      json::append_u64(out_, *value);
    } else {
      out_ += "null";
    }
  }
  void boolean(std::string_view key, const std::optional<bool>& value) {
    this->key(key);
    out_ += !value ? "null" : *value ? "true" : "false";
  }
  void bytes(std::string_view key, const std::optional<std::vector<std::uint8_t>>& value) {
    this->key(key);
    if (!value) {
      out_ += "null";
      return;
    }
    out_.push_back('[');
    for (std::size_t i = 0; i < value->size(); ++i) {
      if (i > 0) out_.push_back(',');
      json::append_u64(out_, (*value)[i]);
    }
    out_.push_back(']');
  }

 private:
  void key(std::string_view key) { write_key(out_, key); }
  std::string& out_;
};

}  // namespace quelt::node
