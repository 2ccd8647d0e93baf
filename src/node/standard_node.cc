/*
 * Declares the JSON records for RealityConfig, TlsConfig and StandardNode, plugging in custom
 * readers for nested members: protocol, TLS, reality and latency. It writes these types by hand in
 * declaration order, matching the record's field order. Text entry points wrap
 * StandardNode::deserialize with read_text for one node and read_seq for a list.
 */
#include "node/standard_node.h"

#include <limits>
#include <utility>

#include "node/json_members.h"

namespace quelt::node {
namespace {

using json::Presence;
using json::Record;

const Record<RealityConfig>& reality_record() {
  static const Record<RealityConfig> record = Record<RealityConfig>("struct RealityConfig")
                                                  .field("public_key", &RealityConfig::public_key)
                                                  .field("short_id", &RealityConfig::short_id);
  return record;
}

std::expected<std::optional<RealityConfig>, json::JsonError> read_reality(json::Source& source) {
  // Going through read_optional lets "reality" be absent or null and read as none.
  return json::read_optional(source, [](json::Source& s) { return reality_record().read(s); });
}

const Record<TlsConfig>& tls_record() {
  static const Record<TlsConfig> record = Record<TlsConfig>("struct TlsConfig")
                                              .field("enabled", &TlsConfig::enabled)
                                              .field("server_name", &TlsConfig::server_name)
                                              .field("insecure", &TlsConfig::insecure)
                                              .field("alpn", &TlsConfig::alpn)
                                              .field("reality", &TlsConfig::reality, read_reality)
                                              .field("fingerprint", &TlsConfig::fingerprint);
  return record;
}

const Record<StandardNode>& node_record() {
  static const Record<StandardNode> record =
      Record<StandardNode>("struct StandardNode")
          .field("id", &StandardNode::id)
          .field("name", &StandardNode::name)
          .field("server", &StandardNode::server)
          .field("port", &StandardNode::port)
          .field("protocol", &StandardNode::protocol, read_protocol)
          .field("tls", &StandardNode::tls, read_tls)
          .field("group", &StandardNode::group)
          .field("subscription_id", &StandardNode::subscription_id)
          .field("latency", &StandardNode::latency, read_latency, Presence::Defaulted)
          .field("rate", &StandardNode::rate, Presence::Defaulted)
          .field("extra", &StandardNode::extra, Presence::Defaulted);
  return record;
}

}  // namespace

std::expected<TlsConfig, json::JsonError> read_tls(json::Source& source) {
  return tls_record().read(source);
}

std::expected<Latency, json::JsonError> read_latency(json::Source& source) {
  // The whole value is read first, whatever its kind, so any well-formed JSON is consumed and then
  // classified.
  auto value = source.content();
  if (!value) return std::unexpected(std::move(value.error()));
  if (value->kind == json::Content::Kind::String) {
    // Any other string, such as "Unknown", gives Unknown.
    return value->text == "Timeout" ? Latency::timeout() : Latency::unknown();
  }
  // Arrays, numbers, booleans and null all give Unknown.
  if (value->kind != json::Content::Kind::Map) return Latency::unknown();
  // Of repeated "Value" members the last one counts, as in a value tree.
  const json::Content* delay = nullptr;
  for (const auto& member : value->members) {
    if (member.key == "Value") delay = &member.value;
  }
  if (delay == nullptr) return Latency::unknown();
  switch (delay->kind) {
    case json::Content::Kind::Unsigned:
      // 4294967295 gives Value 4294967295. One more, 4294967296, gives Timeout.
      if (delay->unsigned_value <= std::numeric_limits<std::uint32_t>::max()) {
        return Latency::value(static_cast<std::uint32_t>(delay->unsigned_value));
      }
      return Latency::timeout();
    // A negative or fractional delay, such as -1 or 2.5, counts as Timeout.
    case json::Content::Kind::Signed:
    case json::Content::Kind::Float:
      return Latency::timeout();
    default:
      return Latency::unknown();
  }
}

void write_tls(std::string& out, const TlsConfig& tls) {
  // write_key is passed true only for the first key after an opening brace; the later keys follow
  // it.
  write_key(out.append("{"), "enabled", true);
  out += tls.enabled ? "true" : "false";
  write_key(out, "server_name");
  write_optional(out, tls.server_name);
  write_key(out, "insecure");
  out += tls.insecure ? "true" : "false";
  write_key(out, "alpn");
  if (tls.alpn) {
    out.push_back('[');
    for (std::size_t i = 0; i < tls.alpn->size(); ++i) {
      if (i > 0) out.push_back(',');
      json::append_string(out, (*tls.alpn)[i]);
    }
    out.push_back(']');
  } else {
    out += "null";
  }
  write_key(out, "reality");
  if (tls.reality) {
    write_key(out.append("{"), "public_key", true);
    json::append_string(out, tls.reality->public_key);
    write_key(out, "short_id");
    write_optional(out, tls.reality->short_id);
    out.push_back('}');
  } else {
    out += "null";
  }
  write_key(out, "fingerprint");
  write_optional(out, tls.fingerprint);
  out.push_back('}');
}

std::expected<StandardNode, json::JsonError> StandardNode::deserialize(json::Source& source) {
  return node_record().read(source);
}

void StandardNode::serialize(std::string& out) const {
  write_key(out.append("{"), "id", true);
  json::append_string(out, id);
  write_key(out, "name");
  json::append_string(out, name);
  write_key(out, "server");
  json::append_string(out, server);
  write_key(out, "port");
  json::append_u64(out, port);
  write_key(out, "protocol");
  write_protocol(out, protocol);
  write_key(out, "tls");
  write_tls(out, tls);
  write_key(out, "group");
  write_optional(out, group);
  write_key(out, "subscription_id");
  write_optional(out, subscription_id);
  write_key(out, "latency");
  switch (latency.kind) {
    case Latency::Kind::Value:
      out += R"({"Value":)";
      json::append_u64(out, latency.delay);
      out.push_back('}');
      break;
    case Latency::Kind::Timeout:
      out += R"("Timeout")";
      break;
    case Latency::Kind::Unknown:
      out += R"("Unknown")";
      break;
  }
  // "rate" is the one optional left out when none rather than written as null.
  if (rate) {
    write_key(out, "rate");
    json::append_f64(out, *rate);  // a non-finite rate as null, which reads back as none
  }
  write_key(out, "extra");
  out.push_back('{');
  bool first = true;
  // std::map iterates in key order, so extra is written sorted by key.
  for (const auto& [key, value] : extra) {
    if (!first) out.push_back(',');
    first = false;
    json::append_string(out, key);
    out.push_back(':');
    json::append_compact(out, value);
  }
  // The first brace closes extra, the second closes the node.
  out += "}}";
}

std::expected<StandardNode, json::JsonError> parse_node_json(std::string_view text) {
  return json::read_text(text, StandardNode::deserialize);
}

std::expected<std::vector<StandardNode>, json::JsonError> parse_node_list_json(
    std::string_view text) {
  // read_seq reads the array element by element with deserialize, so the list stops at the first
  // node that fails.
  return json::read_text(
      text, [](json::Source& source) { return json::read_seq(source, StandardNode::deserialize); });
}

}  // namespace quelt::node
