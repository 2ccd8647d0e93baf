/*
 * Turns a YAML configuration into an EngineConfig, checking the keys it reads and phrasing errors
 * the way the engine does. parse_config reads the text into a JSON-like tree and hands it to
 * read_document, which reads top-level keys in a fixed order and returns the first error it meets,
 * so with several faults the earliest key in that order is reported. Per-entry readers handle
 * listeners, proxies and groups. One name set shared by proxies and groups finds duplicates and,
 * once all are read, resolves every group member; a GLOBAL selector is appended when the document
 * defines none.
 */
#include "config.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <optional>
#include <set>
#include <utility>

#include "platform/json.h"
#include "platform/yaml.h"

namespace engine_double {
namespace {

using Json = quelt::json::Value;

// Configuration type names and how the control API shows them.
constexpr std::array<std::pair<std::string_view, std::string_view>, 18> kProxyTypes = {{
    {"ss", "Shadowsocks"},
    {"ssr", "ShadowsocksR"},
    {"socks5", "Socks5"},
    {"http", "Http"},
    {"vmess", "Vmess"},
    {"vless", "Vless"},
    {"snell", "Snell"},
    {"trojan", "Trojan"},
    {"hysteria", "Hysteria"},
    {"hysteria2", "Hysteria2"},
    {"wireguard", "WireGuard"},
    {"tuic", "Tuic"},
    {"ssh", "Ssh"},
    {"mieru", "Mieru"},
    {"anytls", "AnyTLS"},
    {"direct", "Direct"},
    {"dns", "Dns"},
    {"reject", "Reject"},
}};

// Type names the proxy-groups section accepts, with their control API form.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kGroupTypes = {{
    {"select", "Selector"},
    {"url-test", "URLTest"},
    {"fallback", "Fallback"},
    {"load-balance", "LoadBalance"},
    {"relay", "Relay"},
}};

template <std::size_t N>
std::optional<std::string> lookup(
    const std::array<std::pair<std::string_view, std::string_view>, N>& table,
    std::string_view key) {
  // Linear search with an exact, case-sensitive match, so "Select" is not a group type.
  for (const auto& [from, to] : table) {
    if (from == key) return std::string(to);
  }
  return std::nullopt;
}

std::string kind_of(const Json& value) {
  if (value.is_null()) return "null";
  if (value.is_boolean()) return "bool";
  // Integers are tested before numbers, so 3 reads as int and 3.5 as float; everything not matched
  // above reads as map.
  if (value.is_number_integer()) return "int";
  if (value.is_number()) return "float";
  if (value.is_string()) return "str";
  if (value.is_array()) return "seq";
  return "map";
}

// The engine's YAML decoder wording for a value of the wrong kind.
std::string cannot_unmarshal(const Json& value, std::string_view field, std::string_view into) {
  // For `port: true` this gives "yaml: unmarshal errors: cannot unmarshal !!bool into int (field
  // port)".
  return "yaml: unmarshal errors: cannot unmarshal !!" + kind_of(value) + " into " +
         std::string(into) + " (field " + std::string(field) + ")";
}

// A scalar as text, the way the engine reads a scalar into a string field.
std::optional<std::string> scalar_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  // Numbers and booleans become their JSON text, so `name: 1` reads as "1" and `true` as "true";
  // null, arrays and objects give nullopt.
  if (value.is_number() || value.is_boolean()) return quelt::json::dump(value);
  return std::nullopt;
}

std::optional<std::uint16_t> port_value(const Json& value) {
  // Only an integer node in 0-65535 passes; a string such as "8080" or a float is refused.
  if (!value.is_number_integer()) return std::nullopt;
  const auto n = value.get<long long>();
  if (n < 0 || n > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(n);
}

std::expected<void, std::string> read_controller(const Json& value, EngineConfig& config) {
  const auto text = scalar_text(value);
  if (!text) return std::unexpected(cannot_unmarshal(value, "external-controller", "string"));
  if (text->empty()) return {};  // an empty address means no control API
  // Splitting at the last colon keeps IPv6 hosts whole: "[::1]:9090" gives host "::1" and port
  // 9090, and ":9090" gives an empty host.
  const std::size_t colon = text->rfind(':');
  std::string host = text->substr(0, colon == std::string::npos ? 0 : colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  const std::string_view port_text =
      colon == std::string::npos ? std::string_view() : std::string_view(*text).substr(colon + 1);
  const auto [end, ec] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The port text must be all digits and fit 0-65535: "localhost" (no colon), "host:" and
  // "host:90x" are all refused.
  if (colon == std::string::npos || ec != std::errc() ||
      end != port_text.data() + port_text.size() || port > 65535) {
    return std::unexpected("External controller listen error: address " + *text +
                           ": missing or invalid port");
  }
  // An empty host would mean every interface; this test tool stays on
  // loopback.
  config.controller_host = host.empty() ? "127.0.0.1" : host;
  // has_controller is set only here, after host and port both parsed.
  config.controller_port = static_cast<std::uint16_t>(port);
  config.has_controller = true;
  return {};
}

std::expected<ProxyEntry, std::string> read_proxy(const Json& value, std::size_t index) {
  // Indexes in messages count from 0, as in "proxy 0: missing name".
  const std::string where = "proxy " + std::to_string(index) + ": ";
  if (!value.is_object()) return std::unexpected(where + cannot_unmarshal(value, "proxies", "map"));
  ProxyEntry proxy;
  const auto name = value.contains("name") ? scalar_text(value["name"]) : std::nullopt;
  if (!name || name->empty()) return std::unexpected(where + "missing name");
  proxy.name = *name;
  if (!value.contains("type") || !value["type"].is_string()) {
    return std::unexpected(where + "missing type");
  }
  // The type must match a lower-case key of kProxyTypes exactly; "SS" is refused.
  const auto type = lookup(kProxyTypes, value["type"].get<std::string>());
  if (!type)
    return std::unexpected(where + "unsupport proxy type: " + value["type"].get<std::string>());
  proxy.type = *type;
  // Server and port are optional; when absent they stay empty and 0.
  if (value.contains("server")) {
    const auto server = scalar_text(value["server"]);
    if (!server)
      return std::unexpected(where + cannot_unmarshal(value["server"], "server", "string"));
    proxy.server = *server;
  }
  if (value.contains("port")) {
    const auto port = port_value(value["port"]);
    if (!port) return std::unexpected(where + cannot_unmarshal(value["port"], "port", "int"));
    proxy.port = *port;
  }
  return proxy;
}

std::expected<GroupEntry, std::string> read_group(const Json& value, std::size_t index) {
  const std::string where = "proxy group[" + std::to_string(index) + "]: ";
  if (!value.is_object()) {
    return std::unexpected(where + cannot_unmarshal(value, "proxy-groups", "map"));
  }
  GroupEntry group;
  const auto name = value.contains("name") ? scalar_text(value["name"]) : std::nullopt;
  if (!name || name->empty()) return std::unexpected(where + "missing name");
  group.name = *name;
  // A missing or non-string type becomes "", which no table entry matches, so the error ends with
  // an empty type.
  const std::string type_text =
      value.contains("type") && value["type"].is_string() ? value["type"].get<std::string>() : "";
  const auto type = lookup(kGroupTypes, type_text);
  if (!type) return std::unexpected(where + group.name + ": unsupported group type: " + type_text);
  group.type = *type;
  // A null `proxies` counts as absent; each member must be a scalar, and a numeric one is kept as
  // its text.
  if (value.contains("proxies") && !value["proxies"].is_null()) {
    if (!value["proxies"].is_array()) {
      return std::unexpected(where + cannot_unmarshal(value["proxies"], "proxies", "[]string"));
    }
    for (const Json& member : value["proxies"]) {
      const auto text = scalar_text(member);
      if (!text) return std::unexpected(where + cannot_unmarshal(member, "proxies", "string"));
      group.members.push_back(*text);
    }
  }
  // Only a non-empty `use` list counts, and its entries are not read. A group with `proxies: []`
  // and no `use` is refused.
  const bool uses_providers =
      value.contains("use") && value["use"].is_array() && !value["use"].empty();
  if (group.members.empty() && !uses_providers) {
    return std::unexpected(where + group.name + ": `use` or `proxies` missing");
  }
  return group;
}

std::expected<ListenerEntry, std::string> read_listener(const Json& value, std::size_t index) {
  const std::string where = "listener[" + std::to_string(index) + "]: ";
  if (!value.is_object()) return std::unexpected(where + cannot_unmarshal(value, "listeners", "map"));
  ListenerEntry listener;
  const auto name = value.contains("name") ? scalar_text(value["name"]) : std::nullopt;
  // A listener needs no name; it is "" then, and a port error reads "listener[0]: : invalid port".
  listener.name = name.value_or("");
  const auto type = value.contains("type") ? scalar_text(value["type"]) : std::nullopt;
  // Any non-empty type text is taken; it is not looked up in a table.
  if (!type || type->empty()) return std::unexpected(where + "missing type");
  listener.type = *type;
  if (value.contains("listen")) {
    const auto listen = scalar_text(value["listen"]);
    if (!listen) return std::unexpected(where + cannot_unmarshal(value["listen"], "listen", "string"));
    listener.listen = *listen;
  }
  // Unlike a proxy's, the listener port is required.
  const auto port = value.contains("port") ? port_value(value["port"]) : std::nullopt;
  if (!port) return std::unexpected(where + listener.name + ": invalid port");
  listener.port = *port;
  return listener;
}

std::expected<EngineConfig, std::string> read_document(const Json& doc) {
  EngineConfig config;
  if (doc.is_null()) return read_document(Json::object());  // every default
  if (!doc.is_object())
    return std::unexpected(cannot_unmarshal(doc, "(top level)", "config.RawConfig"));

  if (doc.contains("mixed-port")) {
    const auto port = port_value(doc["mixed-port"]);
    if (!port) return std::unexpected(cannot_unmarshal(doc["mixed-port"], "mixed-port", "int"));
    config.mixed_port = *port;
  }
  if (doc.contains("external-controller")) {
    auto done = read_controller(doc["external-controller"], config);
    if (!done) return std::unexpected(done.error());
  }
  if (doc.contains("secret")) {
    const auto secret = scalar_text(doc["secret"]);
    if (!secret) return std::unexpected(cannot_unmarshal(doc["secret"], "secret", "string"));
    config.secret = *secret;
  }
  if (doc.contains("mode")) {
    const auto mode = scalar_text(doc["mode"]);
    // Any letter case is accepted and stored lower-case: "Global" becomes "global". A non-scalar
    // mode is shown by its JSON text in the error.
    config.mode = mode ? normalize_mode(*mode) : "";
    if (config.mode.empty()) {
      return std::unexpected("invalid mode: " + mode.value_or(quelt::json::dump(doc["mode"])));
    }
  }
  if (doc.contains("log-level")) {
    const auto text = scalar_text(doc["log-level"]);
    // An empty optional from parse_log_level, or a non-scalar value, gives the error.
    const auto level = text ? parse_log_level(*text) : std::nullopt;
    if (!level) {
      return std::unexpected("invalid log-level: " +
                             text.value_or(quelt::json::dump(doc["log-level"])));
    }
    config.log_level = *level;
  }
  if (doc.contains("tun") && !doc["tun"].is_null()) {
    const Json& tun = doc["tun"];
    if (!tun.is_object()) return std::unexpected(cannot_unmarshal(tun, "tun", "config.RawTun"));
    if (tun.contains("enable")) {
      // enable must be a real boolean: the string "true" is refused.
      if (!tun["enable"].is_boolean())
        return std::unexpected(cannot_unmarshal(tun["enable"], "enable", "bool"));
      config.tun.enable = tun["enable"].get<bool>();
    }
    if (tun.contains("device")) {
      const auto device = scalar_text(tun["device"]);
      if (!device) return std::unexpected(cannot_unmarshal(tun["device"], "device", "string"));
      config.tun.device = *device;
    }
  }

  if (doc.contains("listeners") && !doc["listeners"].is_null()) {
    const Json& listeners = doc["listeners"];
    if (!listeners.is_array())
      return std::unexpected(cannot_unmarshal(listeners, "listeners", "[]map"));
    for (std::size_t i = 0; i < listeners.size(); ++i) {
      auto listener = read_listener(listeners[i], i);
      if (!listener) return std::unexpected(listener.error());
      config.listeners.push_back(std::move(*listener));
    }
  }

  // Seeded with DIRECT and REJECT, so a proxy or group with either name is a duplicate; proxies
  // and groups share the set, so a group cannot reuse a proxy's name.
  std::set<std::string, std::less<>> names = {"DIRECT", "REJECT"};
  if (doc.contains("proxies") && !doc["proxies"].is_null()) {
    if (!doc["proxies"].is_array())
      return std::unexpected(cannot_unmarshal(doc["proxies"], "proxies", "[]map"));
    for (std::size_t i = 0; i < doc["proxies"].size(); ++i) {
      auto proxy = read_proxy(doc["proxies"][i], i);
      if (!proxy) return std::unexpected(proxy.error());
      // insert reports false when the name was already there.
      if (!names.insert(proxy->name).second) {
        return std::unexpected("proxy " + proxy->name + " is the duplicate name");
      }
      config.proxies.push_back(std::move(*proxy));
    }
  }
  if (doc.contains("proxy-groups") && !doc["proxy-groups"].is_null()) {
    const Json& groups = doc["proxy-groups"];
    if (!groups.is_array())
      return std::unexpected(cannot_unmarshal(groups, "proxy-groups", "[]map"));
    for (std::size_t i = 0; i < groups.size(); ++i) {
      auto group = read_group(groups[i], i);
      if (!group) return std::unexpected(group.error());
      if (!names.insert(group->name).second) {
        return std::unexpected("proxy group " + group->name + ": the duplicate name");
      }
      config.groups.push_back(std::move(*group));
    }
  }
  // Members may name groups defined further down, so check them last.
  for (std::size_t i = 0; i < config.groups.size(); ++i) {
    for (const std::string& member : config.groups[i].members) {
      // A member may be DIRECT, REJECT, any proxy or any group; i matches the configuration index
      // because GLOBAL is not appended yet.
      if (!names.contains(member)) {
        return std::unexpected("proxy group[" + std::to_string(i) + "]: '" + member +
                               "' not found");
      }
    }
  }
  // The engine's own GLOBAL selector: DIRECT, REJECT, then every proxy and
  // group in configuration order.
  if (!names.contains("GLOBAL")) {
    // Proxies A and B with group G give members DIRECT, REJECT, A, B, G. A GLOBAL written in the
    // document is kept as given.
    GroupEntry global{.name = "GLOBAL", .type = "Selector", .members = {"DIRECT", "REJECT"}};
    for (const ProxyEntry& proxy : config.proxies) global.members.push_back(proxy.name);
    for (const GroupEntry& group : config.groups) global.members.push_back(group.name);
    config.groups.push_back(std::move(global));
  }
  return config;
}

}  // namespace

std::string normalize_mode(std::string_view mode) {
  std::string low(mode);
  // The cast through unsigned char keeps tolower defined for bytes above 0x7F.
  std::transform(low.begin(), low.end(), low.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // "RULE" returns "rule"; "Rules" returns "".
  if (low == "rule" || low == "global" || low == "direct") return low;
  return "";
}

std::expected<EngineConfig, std::string> parse_config(std::string_view yaml_text) {
  auto doc = quelt::yaml::read(yaml_text);
  // Input with no document at all reads as an empty mapping; any other YAML error is returned with
  // a "yaml: " prefix.
  if (!doc && doc.error().kind == quelt::yaml::YamlError::Kind::NoDocument) {
    return read_document(Json::object());  // an empty document: every default
  }
  if (!doc) return std::unexpected("yaml: " + doc.error().text());
  return read_document(*doc);
}

}  // namespace engine_double
