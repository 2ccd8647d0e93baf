/*
 * Builds the WireGuard custom exit from a stored WARP account, copying keys, endpoint and reserved
 * bytes and fixing the name, enabled flag and MTU.
 */
#include "exits/warp_config.h"

namespace quelt::exits {

CustomExit WarpConfig::to_node() const {
  // address_v4 goes in unconditionally, so an empty v4 still yields an empty first entry.
  std::vector<std::string> local_address = {address_v4};
  if (!address_v6.empty()) local_address.push_back(address_v6);
  return CustomExit{
      .exit_type = CustomExitType::WireGuard,
      .enabled = true,
      .name = "Cloudflare WARP",
      .server = endpoint,
      .port = endpoint_port,
      .username = std::nullopt,
      .password = std::nullopt,
      .private_key = private_key,
      .peer_public_key = peer_public_key,
      .local_address = std::move(local_address),
      .reserved = reserved,
      .mtu = 1280,
  };
}

}  // namespace quelt::exits
