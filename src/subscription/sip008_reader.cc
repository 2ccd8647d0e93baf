/*
 * Turns one SIP008 JSON entry into a Shadowsocks node. sip008_entry_to_node reads the name first,
 * then checks kind, server, port, password and method in that order and gives nothing at the first
 * that fails; only a foreign type and a missing method write a WARN line. The plugin fields are
 * joined into one "plugin;opts" text for parse_ss_plugin, whose map becomes the node's `extra`.
 */
#include "subscription/sip008_reader.h"

#include <limits>
#include <string>
#include <utility>

#include "platform/ascii_text.h"
#include "platform/log.h"
#include "subscription/node_parts.h"
#include "subscription/reader_log.h"
#include "subscription/reader_text.h"
#include "subscription/ss_plugin.h"

namespace quelt::subscription {
namespace {

// "remarks" when present, else "tag": a string names the node, any other
// value gives the default.
std::string entry_name(const json::Value& entry) {
  // A "remarks" that is present but not a string does not fall back to "tag":
  // {"remarks":5,"tag":"x"} gives "SS".
  const json::Value* name = json::member(entry, "remarks");
  if (name == nullptr) name = json::member(entry, "tag");
  if (name != nullptr && name->is_string()) return name->get<std::string>();
  return "SS";
}

// A string goes to parse_decimal_u16; otherwise a non-negative integer that fits 0..65535, so 8388
// gives 8388 while 65536 or -1 give nothing. Port 0 is not refused here.
std::optional<std::uint16_t> port_value(const json::Value& value) {
  if (value.is_string()) return parse_decimal_u16(value.get_ref<const std::string&>());
  const std::optional<std::uint64_t> number = json::non_negative_integer(value);
  if (!number || *number > std::numeric_limits<std::uint16_t>::max()) return std::nullopt;
  return static_cast<std::uint16_t>(*number);
}

// ASCII case is ignored, so "SS" and "Shadowsocks" both pass.
bool is_shadowsocks_kind(std::string_view kind) {
  return ascii::iequals(kind, "shadowsocks") || ascii::iequals(kind, "ss");
}

}  // namespace

std::optional<node::StandardNode> sip008_entry_to_node(const json::Value& entry) {
  // Taken before the object check so that both WARN lines below can name the node.
  std::string name = entry_name(entry);
  if (!entry.is_object()) return std::nullopt;

  const json::Value* kind = json::member(entry, "type");
  // "type" wins over "protocol" even when it is not a string; a missing or non-string kind lets
  // the entry through as Shadowsocks.
  if (kind == nullptr) kind = json::member(entry, "protocol");
  if (kind != nullptr && kind->is_string() &&
      !is_shadowsocks_kind(kind->get_ref<const std::string&>())) {
    log::warn(kParserLogTarget, "⚠ [parser] SIP008 条目不是 Shadowsocks，跳过",
              {{"node", name}, {"entry_type", kind->get_ref<const std::string&>()}});
    return std::nullopt;
  }

  const json::Value* server = json::member(entry, "server");
  if (server == nullptr || !server->is_string()) return std::nullopt;
  // A present "server_port" decides alone, even when it is unusable.
  const json::Value* port_key = json::member(entry, "server_port");
  if (port_key == nullptr) port_key = json::member(entry, "port");
  const auto port = port_key != nullptr ? port_value(*port_key) : std::nullopt;
  if (!port) return std::nullopt;
  const json::Value* password = json::member(entry, "password");
  if (password == nullptr || !password->is_string()) return std::nullopt;
  const json::Value* method = json::member(entry, "method");
  // An empty method string is refused like a missing one, with the same WARN line.
  if (method == nullptr || !method->is_string() || method->get_ref<const std::string&>().empty()) {
    log::warn(kParserLogTarget, "⚠ [parser] SIP008 条目缺 method（非 Shadowsocks 条目？），跳过",
              {{"node", name}});
    return std::nullopt;
  }

  // When new_reader_node gives nothing, the entry gives no node either.
  auto node = new_reader_node();
  if (!node) return std::nullopt;
  const json::Value* plugin = json::member(entry, "plugin");
  if (plugin != nullptr && plugin->is_string() && !plugin->get_ref<const std::string&>().empty()) {
    const json::Value* options = json::member(entry, "plugin_opts");
    // For example plugin "obfs-local" and plugin_opts "obfs=http" become "obfs-local;obfs=http";
    // non-string options leave "obfs-local;", which gives empty options.
    std::string text = plugin->get<std::string>() + ";";
    if (options != nullptr && options->is_string()) text += options->get_ref<const std::string&>();
    node->extra = parse_ss_plugin(text, name);
  }
  // Moved only after parse_ss_plugin has used the name for its log lines.
  node->name = std::move(name);
  node->server = server->get<std::string>();
  node->port = *port;
  node->protocol = node::Shadowsocks{method->get<std::string>(), password->get<std::string>()};
  return node;
}

}  // namespace quelt::subscription
