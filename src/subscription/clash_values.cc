#include "subscription/clash_values.h"

#include <limits>

#include "platform/ascii_text.h"
#include "platform/unicode.h"
#include "subscription/reader_text.h"

namespace quelt::subscription {
namespace {

std::optional<std::uint64_t> non_negative_integer(const json::Value& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    if (number >= 0) return static_cast<std::uint64_t>(number);
  }
  return std::nullopt;
}

// The host of a "headers" mapping: the first entry named host in any ASCII
// case whose value gives text.
std::optional<std::string> host_from_headers(const json::Value* headers) {
  if (headers == nullptr || !headers->is_object()) return std::nullopt;
  for (const auto& [name, value] : headers->items()) {
    if (name.size() != 4 || ascii::lower(name) != "host") continue;
    if (auto host = yaml_text_or_first(&value)) return host;
  }
  return std::nullopt;
}

}  // namespace

const json::Value* yaml_member(const json::Value& mapping, std::string_view key) {
  if (!mapping.is_object()) return nullptr;
  const auto it = mapping.find(key);
  return it == mapping.end() ? nullptr : &*it;
}

const json::Value* yaml_member_or(const json::Value& mapping, std::string_view key,
                                  std::string_view fallback) {
  if (const json::Value* value = yaml_member(mapping, key)) return value;
  return yaml_member(mapping, fallback);
}

std::optional<std::string> yaml_text(const json::Value* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<bool> yaml_truthy(const json::Value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_boolean()) return value->get<bool>();
  if (value->is_number_unsigned()) {
    const auto number = value->get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return number != 0;
  }
  if (value->is_number_integer()) return value->get<std::int64_t>() != 0;
  if (value->is_string()) {
    const std::string text = ascii::lower(unicode::trim(value->get_ref<const std::string&>()));
    if (text == "true" || text == "yes" || text == "1") return true;
    if (text == "false" || text == "no" || text == "0") return false;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> yaml_unsigned(const json::Value* value) {
  if (value == nullptr) return std::nullopt;
  return non_negative_integer(*value);
}

std::optional<std::uint32_t> clash_bandwidth_mbps(const json::Value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_string()) return leading_digits_u32(value->get_ref<const std::string&>());
  const auto number = non_negative_integer(*value);
  if (!number || *number > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*number);
}

std::optional<std::vector<std::uint8_t>> clash_reserved(const json::Value* value) {
  if (value == nullptr || !value->is_array()) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  for (const json::Value& element : *value) {
    if (const auto number = non_negative_integer(element)) {
      bytes.push_back(static_cast<std::uint8_t>(*number & 0xFF));
    }
  }
  return bytes;
}

std::optional<std::vector<std::string>> clash_alpn_list(const json::Value* value) {
  if (value == nullptr || !value->is_array()) return std::nullopt;
  std::vector<std::string> names;
  for (const json::Value& element : *value) {
    if (element.is_string()) names.push_back(element.get<std::string>());
  }
  return names;
}

std::optional<node::RealityConfig> clash_reality_opts(const json::Value* value) {
  if (value == nullptr) return std::nullopt;
  auto public_key = yaml_text(yaml_member(*value, "public-key"));
  if (!public_key) return std::nullopt;
  return node::RealityConfig{std::move(*public_key), yaml_text(yaml_member(*value, "short-id"))};
}

std::optional<std::string> yaml_text_or_first(const json::Value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_string()) return value->get<std::string>();
  if (value->is_array() && !value->empty() && value->front().is_string()) {
    return value->front().get<std::string>();
  }
  return std::nullopt;
}

ClashTransportOpts clash_transport_opts(const json::Value& entry, std::string_view network) {
  if (network == "grpc") {
    const json::Value* options = yaml_member(entry, "grpc-opts");
    const json::Value* name =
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
  const json::Value* options = yaml_member(entry, options_key);
  if (options == nullptr || !options->is_object()) return {};
  ClashTransportOpts out;
  out.path = yaml_text_or_first(yaml_member(*options, "path"));
  out.host = yaml_text_or_first(yaml_member(*options, "host"));
  if (!out.host) out.host = host_from_headers(yaml_member(*options, "headers"));
  return out;
}

std::optional<std::string> hysteria2_password_or_auth(const std::optional<std::string>& password,
                                                      const json::Value& entry) {
  if (password && !password->empty()) return password;
  auto auth = yaml_text(yaml_member(entry, "auth"));
  if (auth && !auth->empty()) return auth;
  return std::nullopt;
}

}  // namespace quelt::subscription
