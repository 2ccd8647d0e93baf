/*
 * Reads and writes the ten Protocol alternatives as JSON. Each alternative gets a record, built
 * once, that names its members and marks which of them are defaulted. VMess, VLESS and Trojan also
 * get a rest reader that takes the transport from members the record did not claim. read_protocol
 * finds the "type" tag, then re-reads the remaining body with the record chosen by the tag's
 * index. Two writers, for text and for a value tree, visit the variant and branch per alternative
 * with if constexpr.
 */
#include "node/protocol.h"

#include <string>
#include <type_traits>
#include <utility>

#include "node/json_members.h"

namespace quelt::node {
namespace {

using json::Presence;
using json::Record;
constexpr Presence kDefaulted = Presence::Defaulted;

// The transport is read from the members the variant did not claim, after
// its own members, so an own member's failure is reported first.
template <class Variant>
typename Record<Variant>::RestReader transport_rest() {
  // The leftover members arrive by rvalue. A read_transport failure is passed on unchanged and
  // leaves variant.transport as it was.
  return [](json::Content&& rest, Variant& variant) -> std::expected<void, json::JsonError> {
    auto transport = read_transport(rest);
    if (!transport) return std::unexpected(std::move(transport.error()));
    variant.transport = std::move(*transport);
    return {};
  };
}

// The function-local static is built on the first call only, with initialization the language
// makes safe across threads. Every later call returns the same record, so the chained field calls
// run once.
const Record<VMess>& vmess_record() {
  static const Record<VMess> record = Record<VMess>("struct variant Protocol::VMess")
                                          .field("uuid", &VMess::uuid, kDefaulted)
                                          .field("alter_id", &VMess::alter_id, kDefaulted)
                                          .field("security", &VMess::security, kDefaulted)
                                          .rest(transport_rest<VMess>());
  return record;
}

const Record<VLESS>& vless_record() {
  static const Record<VLESS> record = Record<VLESS>("struct variant Protocol::VLESS")
                                          .field("uuid", &VLESS::uuid, kDefaulted)
                                          .field("flow", &VLESS::flow, kDefaulted)
                                          .field("encryption", &VLESS::encryption, kDefaulted)
                                          .rest(transport_rest<VLESS>());
  return record;
}

const Record<Trojan>& trojan_record() {
  static const Record<Trojan> record = Record<Trojan>("struct variant Protocol::Trojan")
                                           .field("password", &Trojan::password, kDefaulted)
                                           .rest(transport_rest<Trojan>());
  return record;
}

// In the array form of the seven variants below, a field left Optional has
// no default: an array that ends before it fails with the invalid length.
const Record<Shadowsocks>& shadowsocks_record() {
  static const Record<Shadowsocks> record =
      Record<Shadowsocks>("struct variant Protocol::Shadowsocks")
          .field("method", &Shadowsocks::method, kDefaulted)
          .field("password", &Shadowsocks::password, kDefaulted);
  return record;
}

const Record<ShadowsocksR>& shadowsocksr_record() {
  static const Record<ShadowsocksR> record =
      Record<ShadowsocksR>("struct variant Protocol::ShadowsocksR")
          .field("method", &ShadowsocksR::method, kDefaulted)
          .field("password", &ShadowsocksR::password, kDefaulted)
          .field("protocol", &ShadowsocksR::protocol, kDefaulted)
          .field("protocol_param", &ShadowsocksR::protocol_param, kDefaulted)
          .field("obfs", &ShadowsocksR::obfs, kDefaulted)
          .field("obfs_param", &ShadowsocksR::obfs_param, kDefaulted);
  return record;
}

const Record<Hysteria2>& hysteria2_record() {
  // obfs and obfs_password get no Presence argument, so by the rule above an array form that stops
  // before them fails, while up_mbps and down_mbps after them are defaulted.
  static const Record<Hysteria2> record =
      Record<Hysteria2>("struct variant Protocol::Hysteria2")
          .field("password", &Hysteria2::password, kDefaulted)
          .field("obfs", &Hysteria2::obfs)
          .field("obfs_password", &Hysteria2::obfs_password)
          .field("up_mbps", &Hysteria2::up_mbps, kDefaulted)
          .field("down_mbps", &Hysteria2::down_mbps, kDefaulted);
  return record;
}

// congestion is the only TUIC field without kDefaulted; in the array form, the members before it
// can be given and the array can still not stop ahead of it.
const Record<TUIC>& tuic_record() {
  static const Record<TUIC> record =
      Record<TUIC>("struct variant Protocol::TUIC")
          .field("uuid", &TUIC::uuid, kDefaulted)
          .field("password", &TUIC::password, kDefaulted)
          .field("congestion", &TUIC::congestion)
          .field("disable_sni", &TUIC::disable_sni, kDefaulted)
          .field("reduce_rtt", &TUIC::reduce_rtt, kDefaulted)
          .field("udp_relay_mode", &TUIC::udp_relay_mode, kDefaulted);
  return record;
}

// pre_shared_key, reserved and mtu carry no Presence argument, unlike the two keys, so they follow
// the no-default rule stated above for the array form.
const Record<WireGuard>& wireguard_record() {
  static const Record<WireGuard> record =
      Record<WireGuard>("struct variant Protocol::WireGuard")
          .field("private_key", &WireGuard::private_key, kDefaulted)
          .field("peer_public_key", &WireGuard::peer_public_key, kDefaulted)
          .field("pre_shared_key", &WireGuard::pre_shared_key)
          .field("reserved", &WireGuard::reserved)
          .field("mtu", &WireGuard::mtu);
  return record;
}

const Record<ShadowTLS>& shadowtls_record() {
  static const Record<ShadowTLS> record = Record<ShadowTLS>("struct variant Protocol::ShadowTLS")
                                              .field("version", &ShadowTLS::version, kDefaulted)
                                              .field("password", &ShadowTLS::password, kDefaulted)
                                              .field("host", &ShadowTLS::host, kDefaulted);
  return record;
}

const Record<AnyTLS>& anytls_record() {
  static const Record<AnyTLS> record = Record<AnyTLS>("struct variant Protocol::AnyTLS")
                                           .field("password", &AnyTLS::password, kDefaulted);
  return record;
}

// The body was already taken apart by read_tagged and is read a second time through a
// ContentSource over that content. in_place_type builds the Protocol with the alternative of this
// record's type, so the result's index matches the tag that chose the record.
template <class Variant>
std::expected<Protocol, json::JsonError> read_body(const Record<Variant>& record,
                                                   const json::Content& body) {
  json::ContentSource source(body);
  auto variant = record.read(source);
  if (!variant) return std::unexpected(std::move(variant.error()));
  return Protocol(std::in_place_type<Variant>, std::move(*variant));
}

// Text form: each member as a comma, the key, a colon and the value.
template <class T>
json::Value optional_value(const std::optional<T>& value) {
  // Wraps the contained value, or gives a default-constructed json::Value for none; T must be
  // convertible to json::Value.
  return value ? json::Value(*value) : json::Value();
}

}  // namespace

std::expected<Protocol, json::JsonError> read_protocol(json::Source& source) {
  // The tag is matched against kProtocolTags, so the returned variant index follows that array's
  // order: "ssr" gives 3 and "trojan" 4.
  auto tagged = json::read_tagged(source, "type", "internally tagged enum Protocol", kProtocolTags);
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  const json::Content& body = tagged->body;
  // The cases must stay in the order of both kProtocolTags and the Protocol alternatives: index 2
  // is Shadowsocks and 4 is Trojan, not declaration order here. The default branch serves index 9,
  // anytls.
  switch (tagged->variant) {
    case 0:
      return read_body(vmess_record(), body);
    case 1:
      return read_body(vless_record(), body);
    case 2:
      return read_body(shadowsocks_record(), body);
    case 3:
      return read_body(shadowsocksr_record(), body);
    case 4:
      return read_body(trojan_record(), body);
    case 5:
      return read_body(hysteria2_record(), body);
    case 6:
      return read_body(tuic_record(), body);
    case 7:
      return read_body(wireguard_record(), body);
    case 8:
      return read_body(shadowtls_record(), body);
    default:
      return read_body(anytls_record(), body);
  }
}

void write_protocol(std::string& out, const Protocol& protocol) {
  out += R"({"type":)";
  json::append_string(out, protocol_tag(protocol));
  // Members writes each member with a leading comma, which is valid only because "type" has
  // already been appended.
  Members m(out);
  std::visit(
      [&](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, VMess>) {
          m.text("uuid", p.uuid);
          m.number("alter_id", p.alter_id);
          m.text("security", p.security);
          // VMess already writes its cipher under "security", so the transport's quic security is
          // left out to avoid a second key of that name; it therefore reads back as none.
          write_transport(out, p.transport, QuicSecurity::Omit);
        } else if constexpr (std::is_same_v<P, VLESS>) {
          m.text("uuid", p.uuid);
          m.nullable("flow", p.flow);
          // Unlike flow, which is written as null when none, an absent encryption leaves the
          // member out entirely.
          if (p.encryption) m.text("encryption", *p.encryption);
          write_transport(out, p.transport, QuicSecurity::Write);
        } else if constexpr (std::is_same_v<P, Shadowsocks>) {
          m.text("method", p.method);
          m.text("password", p.password);
        } else if constexpr (std::is_same_v<P, ShadowsocksR>) {
          m.text("method", p.method);
          m.text("password", p.password);
          m.text("protocol", p.protocol);
          m.nullable("protocol_param", p.protocol_param);
          m.text("obfs", p.obfs);
          m.nullable("obfs_param", p.obfs_param);
        } else if constexpr (std::is_same_v<P, Trojan>) {
          m.text("password", p.password);
          write_transport(out, p.transport, QuicSecurity::Write);
        } else if constexpr (std::is_same_v<P, Hysteria2>) {
          m.text("password", p.password);
          m.nullable("obfs", p.obfs);
          m.nullable("obfs_password", p.obfs_password);
          m.number("up_mbps", p.up_mbps);
          m.number("down_mbps", p.down_mbps);
        } else if constexpr (std::is_same_v<P, TUIC>) {
          m.text("uuid", p.uuid);
          m.text("password", p.password);
          m.nullable("congestion", p.congestion);
          m.boolean("disable_sni", p.disable_sni);
          m.boolean("reduce_rtt", p.reduce_rtt);
          m.nullable("udp_relay_mode", p.udp_relay_mode);
        } else if constexpr (std::is_same_v<P, WireGuard>) {
          m.text("private_key", p.private_key);
          m.text("peer_public_key", p.peer_public_key);
          m.nullable("pre_shared_key", p.pre_shared_key);
          m.bytes("reserved", p.reserved);
          m.number("mtu", p.mtu);
        } else if constexpr (std::is_same_v<P, ShadowTLS>) {
          m.number("version", p.version);
          m.text("password", p.password);
          m.text("host", p.host);
        } else {
          m.text("password", p.password);
        }
      },
      protocol);
  // Closes the object opened with "type". Any transport members were appended straight to out
  // inside it, after the variant's own members.
  out.push_back('}');
}

json::Value protocol_to_json_value(const Protocol& protocol) {
  json::Value o = json::Value::object();
  o["type"] = std::string(protocol_tag(protocol));
  std::visit(
      [&](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, VMess>) {
          o["uuid"] = p.uuid;
          o["alter_id"] = p.alter_id;
          o["security"] = p.security;
          // Omit for the same reason as in the text writer: o["security"] already holds the VMess
          // cipher, and writing the quic security would overwrite it.
          set_transport_members(o, p.transport, QuicSecurity::Omit);
        } else if constexpr (std::is_same_v<P, VLESS>) {
          o["uuid"] = p.uuid;
          o["flow"] = optional_value(p.flow);
          if (p.encryption) o["encryption"] = *p.encryption;
          set_transport_members(o, p.transport, QuicSecurity::Write);
        } else if constexpr (std::is_same_v<P, Shadowsocks>) {
          o["method"] = p.method;
          o["password"] = p.password;
        } else if constexpr (std::is_same_v<P, ShadowsocksR>) {
          o["method"] = p.method;
          o["password"] = p.password;
          o["protocol"] = p.protocol;
          o["protocol_param"] = optional_value(p.protocol_param);
          o["obfs"] = p.obfs;
          o["obfs_param"] = optional_value(p.obfs_param);
        } else if constexpr (std::is_same_v<P, Trojan>) {
          o["password"] = p.password;
          set_transport_members(o, p.transport, QuicSecurity::Write);
        } else if constexpr (std::is_same_v<P, Hysteria2>) {
          o["password"] = p.password;
          o["obfs"] = optional_value(p.obfs);
          o["obfs_password"] = optional_value(p.obfs_password);
          o["up_mbps"] = optional_value(p.up_mbps);
          o["down_mbps"] = optional_value(p.down_mbps);
        } else if constexpr (std::is_same_v<P, TUIC>) {
          o["uuid"] = p.uuid;
          o["password"] = p.password;
          o["congestion"] = optional_value(p.congestion);
          o["disable_sni"] = optional_value(p.disable_sni);
          o["reduce_rtt"] = optional_value(p.reduce_rtt);
          o["udp_relay_mode"] = optional_value(p.udp_relay_mode);
        } else if constexpr (std::is_same_v<P, WireGuard>) {
          o["private_key"] = p.private_key;
          o["peer_public_key"] = p.peer_public_key;
          o["pre_shared_key"] = optional_value(p.pre_shared_key);
          // None becomes null and an empty list becomes an empty array, keeping the two apart.
          // Each byte is widened to a 64-bit unsigned number.
          if (p.reserved) {
            json::Value bytes = json::Value::array();
            for (const std::uint8_t b : *p.reserved) bytes.push_back(static_cast<std::uint64_t>(b));
            o["reserved"] = std::move(bytes);
          } else {
            o["reserved"] = nullptr;
          }
          o["mtu"] = optional_value(p.mtu);
        } else if constexpr (std::is_same_v<P, ShadowTLS>) {
          // The byte is widened to std::uint64_t so the tree stores it as an unsigned number, like
          // the other integers.
          o["version"] = static_cast<std::uint64_t>(p.version);
          o["password"] = p.password;
          o["host"] = p.host;
        } else {
          o["password"] = p.password;
        }
      },
      protocol);
  return o;
}

}  // namespace quelt::node
