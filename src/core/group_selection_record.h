#pragma once
// Records one proxy-group choice in the saved group selections, so that it
// survives the next engine start.

#include <expected>
#include <string_view>

#include "foundation/core_error.h"

namespace quelt {

class QueltCore;

// Under the "group_selections" lock: loads the saved selections, drops
// every entry whose group equals `group` ignoring ASCII case ("proxy" and
// "Proxy" go when "PROXY" is recorded), adds group -> node with the group as
// given and saves. The result is the save's.
[[nodiscard]] std::expected<void, CoreError> record_group_selection(QueltCore& core,
                                                                    std::string_view group,
                                                                    std::string_view node);

}  // namespace quelt
