#include "core/fetch/pre_proxy_url.h"

namespace quelt {

std::optional<std::string> get_pre_proxy_url(QueltCore& /*core*/) { return std::nullopt; }

}  // namespace quelt
