#pragma once
// A registered WARP account the exit tests share.

#include "exits/warp_config.h"

namespace quelt::exits {

inline WarpConfig account() {
  return WarpConfig{
      .private_key = "cHJpdmF0ZQ==",
      .public_key = "cHVibGlj",
      .peer_public_key = "bmV2ZXI=",
      .address_v4 = "172.16.0.2/32",
      .address_v6 = "2606:4700::2/128",
      .endpoint = "162.159.192.1",
      .endpoint_port = 2408,
      .reserved = {1, 2, 3},
      .device_id = "dev",
      .token = "tok",
  };
}

}  // namespace quelt::exits
