/*
 * Reads typed values out of the YAML nodes of a Clash entry. Each helper checks the node's kind
 * and gives absent, or a fallback, for a value of the wrong kind instead of failing, so callers
 * can fall back to defaults. clash_transport_opts picks the options mapping by network and takes
 * its host from a "host" member or, failing that, a Host header.
 */
#include "subscription/clash_values.h"

#include <limits>

#include "platform/ascii_text.h"
#include "platform/unicode.h"
#include "subscription/reader_text.h"

namespace quelt::subscription {
namespace {

using Kind = yaml::Node::Kind;

// The string value itself, or the first element of a sequence when that
// is a string; absent otherwise.
yaml::Node string_or_first(yaml::Node value) {
  if (value.is_string()) return value;
  // Only the first element counts: a sequence that starts with a number gives absent even when
  // later elements are strings.
  if (value.is_sequence() && !value.empty() && (*value.begin()).is_string()) {
    return *value.begin();
  }
  return {};
}

// The host of a "headers" mapping: of the entries named host in any ASCII
// case whose value gives text, the one whose name sorts first ("Host"
// before "host"), wherever the mapping has it.
yaml::Node host_from_headers(yaml::Node headers) {
  std::string_view chosen_name;
  yaml::Node chosen;
  for (const yaml::Node header : headers) {
    const std::string_view name = header.key();
    if (!ascii::iequals(name, "host")) continue;
    // A later match whose name sorts after the chosen one is skipped, so mapping order does not
    // matter: "Host" ('H' is 72) beats "host" ('h' is 104) wherever each stands. A header giving
    // no text is never chosen.
    if (chosen && chosen_name < name) continue;
    if (const yaml::Node host = string_or_first(header)) {
      chosen_name = name;
      chosen = host;
    }
  }
  return chosen;
}

}  // namespace

std::optional<std::string> yaml_text(yaml::Node value) {
  if (!value.is_string()) return std::nullopt;
  return std::string(value.text());
}

std::string_view yaml_text_or(yaml::Node value, std::string_view fallback) {
  return value.is_string() ? value.text() : fallback;
}

std::optional<bool> yaml_truthy(yaml::Node value) {
  switch (value.kind()) {
    case Kind::Bool:
      return value.boolean();
    case Kind::Unsigned:
      // An unsigned value too large for a signed 64-bit integer gives absent rather than true.
      if (value.unsigned_value() >
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::nullopt;
      }
      return value.unsigned_value() != 0;
    case Kind::Signed:
      return value.signed_value() != 0;
    case Kind::String: {
      // Trimmed and lower-cased first, so " Yes " reads as true; any other text gives absent.
      const std::string text = ascii::lower(unicode::trim(value.text()));
      if (text == "true" || text == "yes" || text == "1") return true;
      if (text == "false" || text == "no" || text == "0") return false;
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

std::optional<std::uint64_t> yaml_unsigned(yaml::Node value) {
  if (value.is(Kind::Unsigned)) return value.unsigned_value();
  // A negative value such as -1 gives absent.
  if (value.is(Kind::Signed) && value.signed_value() >= 0) {
    return static_cast<std::uint64_t>(value.signed_value());
  }
  return std::nullopt;
}

std::optional<std::uint32_t> clash_bandwidth_mbps(yaml::Node value) {
  if (value.is_string()) return leading_digits_u32(value.text());
  const auto number = yaml_unsigned(value);
  if (!number || *number > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*number);
}

std::optional<std::vector<std::uint8_t>> clash_reserved(yaml::Node value) {
  if (!value.is_sequence()) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  for (const yaml::Node element : value) {
    if (const auto number = yaml_unsigned(element)) {
      // Elements that are not non-negative integers are skipped and kept ones are cut to their low
      // byte: 300 becomes 44. A sequence with nothing usable gives an empty list, not absent.
      bytes.push_back(static_cast<std::uint8_t>(*number & 0xFF));
    }
  }
  return bytes;
}

std::optional<std::vector<std::string>> clash_alpn_list(yaml::Node value) {
  if (!value.is_sequence()) return std::nullopt;
  std::vector<std::string> names;
  for (const yaml::Node element : value) {
    if (element.is_string()) names.emplace_back(element.text());
  }
  return names;
}

std::optional<node::RealityConfig> clash_reality_opts(yaml::Node value) {
  const yaml::Node public_key = value.member("public-key");
  if (!public_key.is_string()) return std::nullopt;
  return node::RealityConfig{std::string(public_key.text()), yaml_text(value.member("short-id"))};
}

std::optional<std::string> yaml_text_or_first(yaml::Node value) {
  return yaml_text(string_or_first(value));
}

ClashTransportOpts clash_transport_opts(const ClashEntry& entry, std::string_view network) {
  if (network == "grpc") {
    yaml::Node name = entry[ClashKey::GrpcOpts].member("grpc-service-name");
    // The top-level key is read only when grpc-opts has no such member; a present non-string
    // member blocks it. A gRPC transport never gets a host.
    if (!name) name = entry[ClashKey::GrpcServiceName];
    return {yaml_text(name), std::nullopt};
  }
  ClashKey options_key;
  if (network == "ws" || network == "websocket" || network == "httpupgrade") {
    options_key = ClashKey::WsOpts;
  } else if (network == "h2") {
    options_key = ClashKey::H2Opts;
  } else if (network == "http") {
    options_key = ClashKey::HttpOpts;
  } else {
    // Other networks, and options that are not a mapping, give nothing; the reader then takes
    // ws-path or path.
    return {};
  }
  const yaml::Node options = entry[options_key];
  if (!options.is_mapping()) return {};
  yaml::Node host = string_or_first(options.member("host"));
  if (!host) host = host_from_headers(options.member("headers"));
  return {yaml_text_or_first(options.member("path")), yaml_text(host)};
}

// A password with empty text falls back to auth, whose text may itself be empty.
std::string_view hysteria2_password_or_auth(yaml::Node password, yaml::Node auth) {
  if (!password.text().empty()) return password.text();
  return auth.text();
}

}  // namespace quelt::subscription
