#pragma once
// The extra-subscription settings of the remote app settings, held in the
// core's cached_extra_subs cell; the defaults are what a core starts with.

#include <cstdint>
#include <string>
#include <vector>

namespace quelt {

struct ExtraSubscriptionsConfig {
  // Which side wins when an extra source's node clashes with the panel's.
  std::string conflict_strategy = "keepPrimary";
  // Which users the extra sources apply to.
  std::string user_scope = "all";
  std::vector<std::string> urls{};
  // At most this many extra sources; 0: no limit set.
  std::uint32_t limit = 0;
};

}  // namespace quelt
