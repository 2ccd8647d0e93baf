#pragma once
// Switching one proxy group of the running engine to another member, and
// keeping the choice for the next start. In order: the select marker that
// tells other processes of the switch; the burst cache emptied; the switch
// request; the choice recorded in the saved group selections; the engine's
// open connections closed so that traffic moves at once.
//
// Blocks the calling thread while its requests run on the core's runtime;
// never call it from one of its tasks. Holds the session cell only to read
// the port and the engine manager's read lock only to read its state.

#include <expected>
#include <string_view>

#include "foundation/core_error.h"

namespace quelt {

class QueltCore;

// true: the engine switched (the choice is recorded, or its recording
// failed with a WARN). false: the request failed while the engine was not
// running; the choice was only recorded. Errors: internal_lock_poisoned
// (the session cell); the request's error while the engine was running
// (net_http_status ["404"] for an unknown group; nothing recorded); in the
// record-only case, the recording's error. Port 0 in the session means the
// default control port 9091.
[[nodiscard]] std::expected<bool, CoreError> select_proxy_in_group(QueltCore& core,
                                                                   std::string_view group,
                                                                   std::string_view member);

}  // namespace quelt
