/*
 * Reads and writes the transport of a protocol node, whose tag and members sit inside the
 * protocol's own JSON object. read_transport lets json::read_tagged pick the kind by
 * "transport_type" and hands the remaining body to one of five Records, each built once on first
 * use and kept in a function-local static; tcp reads no keys. write_transport appends compact
 * members to a string whose object the caller has opened and already started, since every key
 * carries a leading comma. set_transport_members puts the same keys, in the same order, on a
 * json::Value object. Both writers take the tag from the variant index, so kTransportTags must
 * stay in the alternatives' order.
 */
#include "node/transport.h"

#include <string>
#include <utility>

namespace quelt::node {
namespace {

using json::Presence;
using json::Record;

// Shared by the five kinds that have keys: the Record reads the body through its own
// ContentSource, and a failure comes back unchanged so the caller can give it a position.
template <class Kind>
std::expected<Transport, json::JsonError> read_kind(const Record<Kind>& record,
                                                    const json::Content& body) {
  json::ContentSource source(body);
  auto kind = record.read(source);
  if (!kind) return std::unexpected(std::move(kind.error()));
  return Transport(std::move(*kind));
}

// Built on the first call and reused after; each field pairs a JSON key with the member it fills,
// and the string names the type in read errors.
const Record<WebSocket>& websocket_record() {
  static const Record<WebSocket> record = Record<WebSocket>("struct variant Transport::WebSocket")
                                              .field("path", &WebSocket::path)
                                              .field("headers", &WebSocket::headers);
  return record;
}

// Same pattern as websocket_record; only the type name and the key list differ.
const Record<Http2>& http2_record() {
  static const Record<Http2> record = Record<Http2>("struct variant Transport::Http2")
                                          .field("host", &Http2::host)
                                          .field("path", &Http2::path);
  return record;
}

const Record<Grpc>& grpc_record() {
  static const Record<Grpc> record =
      Record<Grpc>("struct variant Transport::Grpc").field("service_name", &Grpc::service_name);
  return record;
}

const Record<Quic>& quic_record() {
  static const Record<Quic> record =
      Record<Quic>("struct variant Transport::Quic").field("security", &Quic::security);
  return record;
}

const Record<HttpUpgrade>& http_upgrade_record() {
  static const Record<HttpUpgrade> record =
      Record<HttpUpgrade>("struct variant Transport::HttpUpgrade")
          .field("path", &HttpUpgrade::path)
          .field("host", &HttpUpgrade::host);
  return record;
}

// Every key starts with a comma, so the output is valid JSON only when something has already been
// written inside the caller's object.
void write_transport_key(std::string& out, std::string_view key) {
  out.push_back(',');
  json::append_string(out, key);
  out.push_back(':');
}

// An absent value is written as JSON null rather than left out, so the key appears whatever the
// member holds.
void write_transport_optional(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    json::append_string(out, *text);
  } else {
    out += "null";
  }
}

// The json::Value counterpart of write_transport_optional: an absent text becomes a
// default-constructed Value.
json::Value transport_optional_value(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value();
}

}  // namespace

std::expected<Transport, json::JsonError> read_transport(const json::Content& rest) {
  json::ContentSource source(rest);
  // The variant number follows kTransportTags, 0 "tcp" to 5 "httpupgrade", and body holds the
  // members left once the tag is taken.
  auto tagged = json::read_tagged(source, "transport_type", "internally tagged enum Transport",
                                  kTransportTags);
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  switch (tagged->variant) {
    case 0:
      return Transport(Tcp{});  // no keys: every member is ignored
    case 1:
      return read_kind(websocket_record(), tagged->body);
    case 2:
      return read_kind(http2_record(), tagged->body);
    case 3:
      return read_kind(grpc_record(), tagged->body);
    case 4:
      return read_kind(quic_record(), tagged->body);
    default:
      // The default arm serves index 5, httpupgrade.
      return read_kind(http_upgrade_record(), tagged->body);
  }
}

void write_transport(std::string& out, const Transport& transport, QuicSecurity quic_security) {
  write_transport_key(out, "transport_type");
  // The tag comes from the variant index, so a Tcp writes only this pair, and so does a Quic under
  // QuicSecurity::Omit.
  json::append_string(out, kTransportTags[transport.index()]);
  if (const auto* ws = std::get_if<WebSocket>(&transport)) {
    write_transport_key(out, "path");
    json::append_string(out, ws->path);
    write_transport_key(out, "headers");
    // Returning early is right only because headers is the last WebSocket member; anything added
    // after the map would be skipped whenever the map is absent.
    if (!ws->headers) {
      out += "null";
      return;
    }
    // HeaderMap is a std::map, so pairs come out in name order: b=2 and a=1 are written
    // {"a":"1","b":"2"}; an empty map gives {} and not null.
    out.push_back('{');
    bool first = true;
    for (const auto& [name, value] : *ws->headers) {
      if (!first) out.push_back(',');
      first = false;
      json::append_string(out, name);
      out.push_back(':');
      json::append_string(out, value);
    }
    out.push_back('}');
  } else if (const auto* h2 = std::get_if<Http2>(&transport)) {
    write_transport_key(out, "host");
    write_transport_optional(out, h2->host);
    write_transport_key(out, "path");
    write_transport_optional(out, h2->path);
  } else if (const auto* grpc = std::get_if<Grpc>(&transport)) {
    write_transport_key(out, "service_name");
    json::append_string(out, grpc->service_name);
  } else if (const auto* quic = std::get_if<Quic>(&transport)) {
    // Under Omit the key is left to the VMess cipher that shares it.
    if (quic_security == QuicSecurity::Write) {
      write_transport_key(out, "security");
      write_transport_optional(out, quic->security);
    }
  } else if (const auto* upgrade = std::get_if<HttpUpgrade>(&transport)) {
    write_transport_key(out, "path");
    json::append_string(out, upgrade->path);
    write_transport_key(out, "host");
    write_transport_optional(out, upgrade->host);
  }
}

void set_transport_members(json::Value& object, const Transport& transport,
                           QuicSecurity quic_security) {
  // Keys are set in the same order and with the same null rules as write_transport, so both
  // outputs carry the same members.
  object["transport_type"] = std::string(kTransportTags[transport.index()]);
  if (const auto* ws = std::get_if<WebSocket>(&transport)) {
    object["path"] = ws->path;
    if (ws->headers) {
      json::Value headers = json::Value::object();
      for (const auto& [name, value] : *ws->headers) headers[name] = value;
      object["headers"] = std::move(headers);
    } else {
      object["headers"] = nullptr;
    }
  } else if (const auto* h2 = std::get_if<Http2>(&transport)) {
    object["host"] = transport_optional_value(h2->host);
    object["path"] = transport_optional_value(h2->path);
  } else if (const auto* grpc = std::get_if<Grpc>(&transport)) {
    object["service_name"] = grpc->service_name;
  } else if (const auto* quic = std::get_if<Quic>(&transport)) {
    if (quic_security == QuicSecurity::Write) object["security"] = transport_optional_value(quic->security);
  } else if (const auto* upgrade = std::get_if<HttpUpgrade>(&transport)) {
    object["path"] = upgrade->path;
    object["host"] = transport_optional_value(upgrade->host);
  }
}

}  // namespace quelt::node
