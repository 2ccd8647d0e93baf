#pragma once
// A Cloudflare WARP account as registration returns it, and the WireGuard
// custom exit built from it.

#include <cstdint>
#include <string>
#include <vector>

#include "exits/custom_exit.h"

namespace quelt::exits {

// Fields in declaration order, which is also the key order of the stored
// document (warp_store.h).
struct WarpConfig {
  // The device's WireGuard private key: standard Base64 with padding.
  std::string private_key;
  // The device's WireGuard public key, same encoding.
  std::string public_key;
  // The WARP server's public key, as registration returned it.
  std::string peer_public_key;
  // The device's tunnel addresses with prefix lengths ("172.16.0.2/32");
  // address_v6 is empty when registration gave none.
  std::string address_v4;
  std::string address_v6;
  // The WARP server's address and port.
  std::string endpoint;
  std::uint16_t endpoint_port = 0;
  // Reserved bytes of the WireGuard handshake (three for registered accounts).
  std::vector<std::uint8_t> reserved;
  // Issued with the device; either may be empty.
  std::string device_id;
  std::string token;

  // The WireGuard exit "Cloudflare WARP" (enabled, mtu 1280) through this
  // account: local_address holds address_v4 (even when empty), then
  // address_v6 when it is not empty. public_key, device_id and token are
  // not part of the exit.
  [[nodiscard]] CustomExit to_node() const;

  bool operator==(const WarpConfig&) const = default;
};

}  // namespace quelt::exits
