#pragma once
// The user-subscription settings of the remote app settings, held in the
// core's cached_user_sub_cfg cell; the defaults are what a core starts with.

#include <cstdint>
#include <string>

namespace quelt {

struct UserSubscriptionPolicy {
  std::string default_strategy = "merge";
  bool enabled = false;
  std::uint32_t max_count = 5;
};

}  // namespace quelt
