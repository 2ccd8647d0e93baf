#pragma once
// The operator's custom request headers (remote app settings) that go with
// every subscription download.

#include <vector>

#include "core/settings/custom_header.h"
#include "platform/http.h"

namespace quelt {

class QueltCore;

// True when the header is meant for subscription downloads: its scope is
// exactly "subscription" or "all" (letter case counts) and its key is not
// empty.
[[nodiscard]] bool header_scope_applies(const CustomHeader& header);

// The (key, value) pairs of the core's cached custom headers that apply to
// subscription downloads, in list order. Takes the cached_custom_headers
// cell alone and briefly; any thread may call it.
[[nodiscard]] std::vector<http::HttpHeader> subscription_custom_headers(QueltCore& core);

}  // namespace quelt
