#include "subscription/clash_values.h"

#include <limits>
#include <type_traits>

#include "platform/ascii_text.h"
#include "platform/unicode.h"
#include "subscription/reader_text.h"

namespace quelt::subscription {
namespace {

template <class J>
std::optional<std::uint64_t> non_negative_integer(const J& value) {
  if (value.is_number_unsigned()) return value.template get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto number = value.template get<std::int64_t>();
    if (number >= 0) return static_cast<std::uint64_t>(number);
  }
  return std::nullopt;
}

// The host of a "headers" mapping: of the entries named host in any ASCII
// case whose value gives text, the one whose name sorts first ("Host"
// before "host"), wherever the mapping has it.
template <class J>
std::optional<std::string> host_from_headers(const J* headers) {
  if (headers == nullptr || !headers->is_object()) return std::nullopt;
  const std::string* chosen_name = nullptr;
  std::optional<std::string> chosen;
  for (const auto& [name, value] : headers->items()) {
    if (name.size() != 4 || ascii::lower(name) != "host") continue;
    if (chosen_name != nullptr && *chosen_name < name) continue;
    if (auto host = yaml_text_or_first(&value)) {
      chosen_name = &name;
      chosen = std::move(host);
    }
  }
  return chosen;
}

// The member `key` of a mapping, J const or not. A mapping in document
// order is searched front to back; most lookups of an entry's keys miss,
// and keys of one length mostly differ in their first byte, so that byte
// is checked before the whole text.
template <class J>
J* member_of(J& mapping, std::string_view key) {
  if (!mapping.is_object()) return nullptr;
  using Value = std::remove_const_t<J>;
  if constexpr (std::is_same_v<Value, json::OrderedValue>) {
    using Members = std::conditional_t<std::is_const_v<J>, const typename Value::object_t,
                                       typename Value::object_t>;
    for (auto& [name, value] : mapping.template get_ref<Members&>()) {
      if (name.size() == key.size() && (key.empty() || name.front() == key.front()) &&
          std::string_view(name) == key) {
        return &value;
      }
    }
    return nullptr;
  } else {
    const auto it = mapping.find(key);
    return it == mapping.end() ? nullptr : &*it;
  }
}

}  // namespace

template <class J>
const J* yaml_member(const J& mapping, std::string_view key) {
  return member_of(mapping, key);
}

template <class J>
J* yaml_member_to_take(J& mapping, std::string_view key) {
  return member_of(mapping, key);
}

template <class J>
const J* yaml_member_or(const J& mapping, std::string_view key, std::string_view fallback) {
  if (const J* value = yaml_member(mapping, key)) return value;
  return yaml_member(mapping, fallback);
}

template <class J>
std::optional<std::string> yaml_text(const J* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->template get<std::string>();
}

template <class J>
std::optional<bool> yaml_truthy(const J* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_boolean()) return value->template get<bool>();
  if (value->is_number_unsigned()) {
    const auto number = value->template get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return number != 0;
  }
  if (value->is_number_integer()) return value->template get<std::int64_t>() != 0;
  if (value->is_string()) {
    const std::string text = ascii::lower(unicode::trim(value->template get_ref<const std::string&>()));
    if (text == "true" || text == "yes" || text == "1") return true;
    if (text == "false" || text == "no" || text == "0") return false;
  }
  return std::nullopt;
}

template <class J>
std::optional<std::uint64_t> yaml_unsigned(const J* value) {
  if (value == nullptr) return std::nullopt;
  return non_negative_integer(*value);
}

template <class J>
std::optional<std::uint32_t> clash_bandwidth_mbps(const J* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_string()) return leading_digits_u32(value->template get_ref<const std::string&>());
  const auto number = non_negative_integer(*value);
  if (!number || *number > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*number);
}

template <class J>
std::optional<std::vector<std::uint8_t>> clash_reserved(const J* value) {
  if (value == nullptr || !value->is_array()) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  for (const J& element : *value) {
    if (const auto number = non_negative_integer(element)) {
      bytes.push_back(static_cast<std::uint8_t>(*number & 0xFF));
    }
  }
  return bytes;
}

template <class J>
std::optional<std::vector<std::string>> clash_alpn_list(const J* value) {
  if (value == nullptr || !value->is_array()) return std::nullopt;
  std::vector<std::string> names;
  for (const J& element : *value) {
    if (element.is_string()) names.push_back(element.template get<std::string>());
  }
  return names;
}

template <class J>
std::optional<node::RealityConfig> clash_reality_opts(const J* value) {
  if (value == nullptr) return std::nullopt;
  auto public_key = yaml_text(yaml_member(*value, "public-key"));
  if (!public_key) return std::nullopt;
  return node::RealityConfig{std::move(*public_key), yaml_text(yaml_member(*value, "short-id"))};
}

template <class J>
std::optional<std::string> yaml_text_or_first(const J* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_string()) return value->template get<std::string>();
  if (value->is_array() && !value->empty() && value->front().is_string()) {
    return value->front().template get<std::string>();
  }
  return std::nullopt;
}

template <class J>
ClashTransportOpts clash_transport_opts(const J& entry, std::string_view network) {
  if (network == "grpc") {
    const J* options = yaml_member(entry, "grpc-opts");
    const J* name =
        options != nullptr ? yaml_member(*options, "grpc-service-name") : nullptr;
    if (name == nullptr) name = yaml_member(entry, "grpc-service-name");
    return {yaml_text(name), std::nullopt};
  }
  std::string_view options_key;
  if (network == "ws" || network == "websocket" || network == "httpupgrade") {
    options_key = "ws-opts";
  } else if (network == "h2") {
    options_key = "h2-opts";
  } else if (network == "http") {
    options_key = "http-opts";
  } else {
    return {};
  }
  const J* options = yaml_member(entry, options_key);
  if (options == nullptr || !options->is_object()) return {};
  ClashTransportOpts out;
  out.path = yaml_text_or_first(yaml_member(*options, "path"));
  out.host = yaml_text_or_first(yaml_member(*options, "host"));
  if (!out.host) out.host = host_from_headers(yaml_member(*options, "headers"));
  return out;
}

template <class J>
std::optional<std::string> hysteria2_password_or_auth(const std::optional<std::string>& password,
                                                      const J& entry) {
  if (password && !password->empty()) return password;
  auto auth = yaml_text(yaml_member(entry, "auth"));
  if (auth && !auth->empty()) return auth;
  return std::nullopt;
}

// Sorted mappings (most readers) and mappings in document order (the
// Clash reader's streamed proxies).
template const json::Value* yaml_member(const json::Value&, std::string_view);
template const json::Value* yaml_member_or(const json::Value&, std::string_view, std::string_view);
template json::Value* yaml_member_to_take(json::Value&, std::string_view);
template std::optional<std::string> yaml_text(const json::Value*);
template std::optional<bool> yaml_truthy(const json::Value*);
template std::optional<std::uint64_t> yaml_unsigned(const json::Value*);
template std::optional<std::uint32_t> clash_bandwidth_mbps(const json::Value*);
template std::optional<std::vector<std::uint8_t>> clash_reserved(const json::Value*);
template std::optional<std::vector<std::string>> clash_alpn_list(const json::Value*);
template std::optional<node::RealityConfig> clash_reality_opts(const json::Value*);
template std::optional<std::string> yaml_text_or_first(const json::Value*);
template ClashTransportOpts clash_transport_opts(const json::Value&, std::string_view);
template std::optional<std::string> hysteria2_password_or_auth(const std::optional<std::string>&, const json::Value&);

template const json::OrderedValue* yaml_member(const json::OrderedValue&, std::string_view);
template const json::OrderedValue* yaml_member_or(const json::OrderedValue&, std::string_view, std::string_view);
template json::OrderedValue* yaml_member_to_take(json::OrderedValue&, std::string_view);
template std::optional<std::string> yaml_text(const json::OrderedValue*);
template std::optional<bool> yaml_truthy(const json::OrderedValue*);
template std::optional<std::uint64_t> yaml_unsigned(const json::OrderedValue*);
template std::optional<std::uint32_t> clash_bandwidth_mbps(const json::OrderedValue*);
template std::optional<std::vector<std::uint8_t>> clash_reserved(const json::OrderedValue*);
template std::optional<std::vector<std::string>> clash_alpn_list(const json::OrderedValue*);
template std::optional<node::RealityConfig> clash_reality_opts(const json::OrderedValue*);
template std::optional<std::string> yaml_text_or_first(const json::OrderedValue*);
template ClashTransportOpts clash_transport_opts(const json::OrderedValue&, std::string_view);
template std::optional<std::string> hysteria2_password_or_auth(const std::optional<std::string>&, const json::OrderedValue&);
}  // namespace quelt::subscription
