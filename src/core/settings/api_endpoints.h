#pragma once
// The panel API endpoint state of the remote app settings, embedded in the
// core as the api_endpoints cell: the candidate addresses and the one in use.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace quelt {

struct ApiEndpoints {
  std::vector<std::string> endpoints{};
  // Index into endpoints of the chosen one; none before a choice.
  std::optional<std::size_t> chosen{};
};

}  // namespace quelt
