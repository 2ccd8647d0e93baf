/*
 * Filters the core's cached custom headers down to those scoped to subscriptions, copying each key
 * and value out while the cell stays locked for the whole loop.
 */
#include "core/session/subscription_custom_headers.h"

#include "core/quelt_core.h"
#include "foundation/named_lock.h"

namespace quelt {

bool header_scope_applies(const CustomHeader& header) {
  return (header.scope == "subscription" || header.scope == "all") && !header.key.empty();
}

std::vector<http::HttpHeader> subscription_custom_headers(QueltCore& core) {
  std::vector<http::HttpHeader> pairs;
  auto headers = lock_recover(core.cached_custom_headers, "cached_custom_headers");
  for (const CustomHeader& header : *headers) {
    if (header_scope_applies(header)) pairs.push_back({header.key, header.value});
  }
  return pairs;
}

}  // namespace quelt
