#pragma once
// One remote rule source of the remote app settings; the core's
// cached_clash_rules cell holds a list of them for the remote rule refresh.

#include <cstdint>
#include <string>

namespace quelt {

struct ClashRulesSource {
  std::string url{};
  std::string mode{};
  // How the source's rules join the generated ones.
  std::string merge{};
  std::int32_t priority = 0;
  std::string name{};
};

}  // namespace quelt
