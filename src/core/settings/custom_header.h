#pragma once
// One custom request header of the remote app settings; the core's
// cached_custom_headers cell holds a list of them.

#include <string>

namespace quelt {

struct CustomHeader {
  std::string key{};
  // Which requests carry the header.
  std::string scope{};
  std::string value{};
};

}  // namespace quelt
