#pragma once
// Extra request headers handed to core operations as JSON text.

#include <string_view>
#include <vector>

#include "platform/http.h"

namespace quelt {

// The [name, value] pairs of a JSON array of arrays of strings, in order;
// inner arrays of another length are skipped. Text that is not such an
// array (not JSON, a number inside an inner array, an object) gives none.
[[nodiscard]] std::vector<http::HttpHeader> header_pairs_from_json(std::string_view text);

}  // namespace quelt
