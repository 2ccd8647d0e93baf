#pragma once
// The members of a Clash proxy entry that the reader looks at, found in one
// pass over the entry: a reader of an entry asks for some forty keys, and a
// search of the entry for each costs more than reading the whole entry
// once. The view borrows from the entry's tree.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/yaml_tree.h"

namespace quelt::subscription {

enum class ClashKey : std::uint8_t {
  Name,
  Server,
  Port,
  Type,
  Network,
  Uuid,
  Password,
  Cipher,
  Sni,
  Servername,
  Tls,
  SkipCertVerify,
  Alpn,
  RealityOpts,
  ClientFingerprint,
  WsPath,
  Path,
  WsOpts,
  H2Opts,
  HttpOpts,
  GrpcOpts,
  GrpcServiceName,
  Flow,
  Encryption,
  AlterId,
  Protocol,
  ProtocolParam,
  ProtocolParamUnhyphenated,
  Obfs,
  ObfsParam,
  ObfsParamUnhyphenated,
  ObfsPassword,
  Auth,
  Up,
  Down,
  CongestionController,
  DisableSni,
  ReduceRtt,
  UdpRelayMode,
  PrivateKey,
  PublicKey,
  PresharedKey,
  Reserved,
  Mtu,
  Version,
  Host,
  Plugin,
  PluginOpts,
  HopPorts,
  // Passed on to the engine configuration as they stand.
  PacketEncoding,
  Xudp,
  UdpOverTcp,
  Ports,
  HopInterval,
  Ip,
  Ipv6,
  Smux,
  Tfo,
  IpVersion,
};
inline constexpr std::size_t kClashKeyCount = static_cast<std::size_t>(ClashKey::IpVersion) + 1;

// The key as an entry writes it ("skip-cert-verify", "alterId").
[[nodiscard]] std::string_view clash_key_text(ClashKey key);

class ClashEntry {
 public:
  // Reads the members of `entry`; a value that is not a mapping has none.
  explicit ClashEntry(yaml::Node entry);

  // The member under `key`; absent when the entry has none.
  [[nodiscard]] yaml::Node operator[](ClashKey key) const {
    return members_[static_cast<std::size_t>(key)];
  }
  // The member under `key` when present, else the one under `fallback`: a
  // present key decides even when its value is unusable.
  [[nodiscard]] yaml::Node either(ClashKey key, ClashKey fallback) const {
    const yaml::Node first = (*this)[key];
    return first ? first : (*this)[fallback];
  }

 private:
  std::array<yaml::Node, kClashKeyCount> members_{};
};

}  // namespace quelt::subscription
