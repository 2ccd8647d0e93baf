#pragma once
// Nodes and node texts shared by the node tests.

#include <string>
#include <string_view>
#include <vector>

#include "node/standard_node.h"
#include "platform/json_reader.h"

namespace quelt::node::samples {

// A node whose protocol value is the given text; the protocol value starts
// at column 57 of line 1.
inline constexpr std::string_view kNodeHead =
    R"({"id":"a","name":"b","server":"h","port":443,"protocol":)";
inline constexpr std::string_view kNodeTail = R"(,"tls":{"enabled":true,"insecure":false}})";

inline std::string node_with_protocol(std::string_view protocol) {
  return std::string(kNodeHead) + std::string(protocol) + std::string(kNodeTail);
}

// The error text of a failure inside a protocol body: body failures are
// found after the whole protocol value was read, so they stand at its last
// byte.
inline std::string at_protocol_end(std::string_view protocol, std::string_view message) {
  return std::string(message) + " at line 1 column " +
         std::to_string(kNodeHead.size() + protocol.size());
}

// "ok" or the error's full text.
inline std::string read_outcome(std::string_view node_text) {
  auto node = parse_node_json(node_text);
  return node ? "ok" : node.error().text();
}

inline StandardNode node_of(Protocol protocol) {
  StandardNode node;
  node.id = "id-1";
  node.name = "香港 01 \"专线\" ×1.5";
  node.server = "hk.example.com";
  node.port = 443;
  node.protocol = std::move(protocol);
  node.tls.enabled = true;
  return node;
}

inline Protocol parse_protocol_text(std::string_view protocol) {
  auto node = parse_node_json(node_with_protocol(protocol));
  return node ? node->protocol : Protocol();
}

// The protocol's JSON text as the node writer writes it.
inline std::string protocol_text(const Protocol& protocol) {
  std::string out;
  write_protocol(out, protocol);
  return out;
}

// One node of every protocol variant over every transport, with fields set
// and left none, and the node-level fields in their various forms.
inline std::vector<StandardNode> every_variant_and_transport() {
  const std::vector<Transport> transports = {
      Tcp{},
      WebSocket{"/ws", HeaderMap{{"Host", "cdn.example"}, {"X-Id", "1\"2"}}},
      WebSocket{"/ws", std::nullopt},
      WebSocket{"", HeaderMap{}},
      Http2{"h2.example", "/h2"},
      Http2{},
      Grpc{"svc"},
      Quic{"aes-128-gcm"},
      Quic{},
      HttpUpgrade{"/up", "up.example"},
      HttpUpgrade{"/up", std::nullopt},
  };
  std::vector<Protocol> protocols;
  for (const Transport& t : transports) {
    // A VMess node keeps no quic security (the key holds its cipher).
    const bool quic = std::holds_alternative<Quic>(t);
    protocols.push_back(VMess{"uuid-vmess", 4294967295u, "auto", quic ? Transport(Quic{}) : t});
    protocols.push_back(
        VLESS{"uuid-vless", "xtls-rprx-vision", "mlkem768x25519plus.native.0rtt.k", t});
    protocols.push_back(VLESS{"", std::nullopt, std::nullopt, t});
    protocols.push_back(Trojan{"pw", t});
  }
  protocols.push_back(Shadowsocks{"aes-256-gcm", "pw"});
  protocols.push_back(Shadowsocks{});
  protocols.push_back(
      ShadowsocksR{"aes-256-cfb", "pw", "auth_aes128_md5", "p:1", "tls1.2_ticket_auth", "o"});
  protocols.push_back(ShadowsocksR{});
  protocols.push_back(Hysteria2{"pw", "salamander", "opw", 100, 4294967295u});
  protocols.push_back(Hysteria2{});
  protocols.push_back(TUIC{"uuid", "pw", "bbr", false, true, "native"});
  protocols.push_back(TUIC{});
  protocols.push_back(WireGuard{"priv", "pub", "psk", std::vector<std::uint8_t>{1, 2, 255}, 1420});
  protocols.push_back(WireGuard{"priv", "pub", std::nullopt, std::vector<std::uint8_t>{}, 65535});
  protocols.push_back(WireGuard{});
  protocols.push_back(ShadowTLS{2, "pw", "host.example"});
  protocols.push_back(ShadowTLS{});
  protocols.push_back(AnyTLS{"pw"});
  protocols.push_back(AnyTLS{});

  std::vector<StandardNode> nodes;
  for (std::size_t i = 0; i < protocols.size(); ++i) {
    StandardNode node = node_of(protocols[i]);
    node.id = "id-" + std::to_string(i);
    switch (i % 4) {
      case 0:
        node.tls = TlsConfig{true,
                             "sni.example",
                             true,
                             std::vector<std::string>{"h2", "http/1.1"},
                             RealityConfig{"pubkey", "ab12"},
                             "chrome"};
        node.latency = Latency::value(120);
        node.rate = 1.5;
        node.group = "香港";
        node.subscription_id = "sub-1";
        break;
      case 1:
        node.tls = TlsConfig{false,
                             std::nullopt,
                             false,
                             std::vector<std::string>{},
                             RealityConfig{"k", std::nullopt},
                             std::nullopt};
        node.latency = Latency::timeout();
        node.rate = 2.0;
        node.extra["b"] = *json::parse(R"({"z":[1,-2,0.5,null,true],"a":"\u0001"})");
        node.extra["a"] = "x";
        break;
      case 2:
        node.port = 0;
        node.name = "tab\there\nnewline \\ back";
        node.rate = 0.1;
        break;
      default:
        break;
    }
    nodes.push_back(std::move(node));
  }
  return nodes;
}

// The compact text of a buffered value, members in their order.
inline void write_content(std::string& out, const json::Content& c) {
  using K = json::Content::Kind;
  switch (c.kind) {
    case K::Null:
      out += "null";
      return;
    case K::Bool:
      out += c.boolean ? "true" : "false";
      return;
    case K::Unsigned:
      json::append_u64(out, c.unsigned_value);
      return;
    case K::Signed:
      json::append_i64(out, c.signed_value);
      return;
    case K::Float:
      json::append_f64(out, c.float_value);
      return;
    case K::String:
      json::append_string(out, c.text);
      return;
    case K::Seq:
      out += "[";
      for (std::size_t i = 0; i < c.items.size(); ++i) {
        if (i > 0) out += ",";
        write_content(out, c.items[i]);
      }
      out += "]";
      return;
    case K::Map:
      out += "{";
      for (std::size_t i = 0; i < c.members.size(); ++i) {
        if (i > 0) out += ",";
        json::append_string(out, c.members[i].key);
        out += ":";
        write_content(out, c.members[i].value);
      }
      out += "}";
      return;
  }
}

// The values of an object's members, in their order, as an array.
inline json::Content values_of(const json::Content& object) {
  json::Content array = json::Content::seq();
  for (const auto& m : object.members) array.items.push_back(m.value);
  return array;
}

// The array form of a node text written by StandardNode::serialize: the
// node, its TLS and REALITY objects and, for the seven variants that have
// one, its protocol become arrays of their values in declaration order.
inline std::string to_array_form(std::string_view object_text) {
  auto node = json::read_text(object_text, [](json::Source& s) { return s.content(); });
  json::Content array = json::Content::seq();
  bool has_rate = false;
  for (const auto& m : node->members) has_rate = has_rate || m.key == "rate";
  for (const auto& m : node->members) {
    if (m.key == "extra" && !has_rate) array.items.emplace_back();  // rate: null
    if (m.key == "tls") {
      json::Content tls = values_of(m.value);
      if (tls.items[4].kind == json::Content::Kind::Map) tls.items[4] = values_of(tls.items[4]);
      array.items.push_back(std::move(tls));
    } else if (m.key == "protocol" && m.value.members[0].value.text != "vmess" &&
               m.value.members[0].value.text != "vless" &&
               m.value.members[0].value.text != "trojan") {
      array.items.push_back(values_of(m.value));  // "type" is the first member
    } else {
      array.items.push_back(m.value);
    }
  }
  std::string out;
  write_content(out, array);
  return out;
}

}  // namespace quelt::node::samples
