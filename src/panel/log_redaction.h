#pragma once
// The form in which the panel clients put outside text into log lines.

#include <string>
#include <string_view>

#include "foundation/redact.h"

namespace quelt::panel {

// `text` with every secret masked.
inline std::string redacted(std::string_view text) { return redact_sensitive(text).str(); }

}  // namespace quelt::panel
