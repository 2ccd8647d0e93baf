// JSON and YAML text reaches these readers from panels, subscription
// providers and rule sources: any bytes must give a value or an error. What
// we write back must read back as the same value, type for type, because
// the engine and our own stores read it again: JSON through dump, YAML
// through the writer whose quoting exists for exactly that.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_target.h"
#include "platform/json.h"
#include "platform/json_reader.h"
#include "platform/yaml.h"

namespace quelt::fuzz::platform_readers_fuzz {

namespace json = quelt::json;
namespace yaml = quelt::yaml;

// Equal as values of the same kind: 1 and 1.0 differ, NaN equals NaN, -0.0
// differs from 0.0, and object members must come in the same order. Integers
// compare by value whether held signed or unsigned: a zero may be either,
// and both are written "0".
template <class J>
bool same(const J& a, const J& b) {
  if (a.is_number_integer() && b.is_number_integer()) return a == b;
  if (a.type() != b.type()) return false;
  if (a.is_number_float()) {
    const double x = a.template get<double>();
    const double y = b.template get<double>();
    if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
    return x == y && std::signbit(x) == std::signbit(y);
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
      if (i.key() != j.key() || !same(*i, *j)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

// Written YAML reads back as the value written.
template <class J, class Read>
void check_yaml_round_trip(const J& value, Read read) {
  auto text = yaml::write(value);
  if (!text) return;  // invalid UTF-8 or an unwritable value: refused, fine
  auto again = read(*text);
  if (!again || !same(value, *again)) __builtin_trap();
}

void check_json(std::string_view text) {
  const auto value = json::parse(text);

  // The streaming reader buffers the same document parse() reads, with the
  // same syntax rules and error texts.
  const auto content = json::read_text(text, [](json::Source& source) { return source.content(); });
  if (value.has_value() != content.has_value()) __builtin_trap();
  if (!value) {
    if (value.error() != content.error()) __builtin_trap();
    return;
  }
  if (!same(*value, json::to_value(*content))) __builtin_trap();

  auto again = json::parse(json::dump(*value));
  if (!again || !same(*value, *again)) __builtin_trap();
  check_yaml_round_trip(*value, [](std::string_view t) { return yaml::read(t); });
}

// A small typed record, to drive the strict reader's field table, skipping
// of unknown members, optional and nested readers and the array form.
struct Entry {
  std::string name;
  std::optional<std::uint16_t> port;
  std::vector<std::string> tags;
  std::optional<std::int32_t> weight;
};

void check_record(std::string_view text) {
  static const json::Record<Entry> kEntry =
      json::Record<Entry>("struct Entry")
          .field("name", &Entry::name)
          .field("port", &Entry::port)
          .field("tags", &Entry::tags, json::Presence::Defaulted)
          .field("weight", &Entry::weight);
  auto entries = json::read_text(text, [](json::Source& source) {
    return json::read_seq(source, [](json::Source& s) { return kEntry.read(s); });
  });
  if (!entries) (void)entries.error().text();
}

void check_yaml(std::string_view text) {
  if (auto value = yaml::read(text)) {
    check_yaml_round_trip(*value, [](std::string_view t) { return yaml::read(t); });
  } else {
    (void)value.error().text();
  }
  if (auto documents = yaml::read_all_ordered(text)) {
    for (const json::OrderedValue& document : *documents) {
      check_yaml_round_trip(document, [](std::string_view t) { return yaml::read_ordered(t); });
    }
  }
}

// A streaming read agrees with read_ordered(): the same error, or the same
// document once the items handed over are put back into their list.
void check_streaming(std::string_view text) {
  json::OrderedValue::array_t items;
  auto streamed = yaml::read_streaming(text, "proxies", [&items](const yaml::Node& item) {
    items.push_back(item.to_ordered_json());
  });
  const auto whole = yaml::read_ordered(text);
  if (streamed.has_value() != whole.has_value()) __builtin_trap();
  if (!whole) {
    if (streamed.error() != whole.error()) __builtin_trap();
    return;
  }
  if (streamed->is_object()) {
    const auto list = streamed->find("proxies");
    if (list != streamed->end() && list->is_array()) {
      if (!list->empty()) __builtin_trap();
      *list = json::OrderedValue(std::move(items));
      items.clear();
    }
  }
  if (!items.empty() || !same(*streamed, *whole)) __builtin_trap();
}

}  // namespace quelt::fuzz::platform_readers_fuzz

QUELT_FUZZ_TARGET(platform_readers_fuzz) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_json(text);
  check_record(text);
  check_yaml(text);
  check_streaming(text);
  return 0;
}
