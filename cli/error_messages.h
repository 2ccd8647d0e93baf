#pragma once
// What the user reads for a core error: one short Chinese message per error
// code, with "%1" and "%2" filled from the error's parameters, and the one
// rule by which every command turns a CoreError into the text it prints
// after its own "  ❌ " marker.
//
// The table is fixed at build time; lookups allocate only the returned text.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine_error.h"
#include "foundation/core_error.h"

namespace quelt::cli {

// The message of `code` (whole-code, case-sensitive match) with "%1", "%2",
// ... replaced by the parameters in order; each replacement works on the
// text the previous one produced. Extra parameters are ignored; a
// placeholder without a parameter stays as it is. Empty for a code the table
// does not hold.
std::optional<std::string> error_message_for_code(std::string_view code,
                                                  const std::vector<std::string>& params);

// The server's own message when it has one that is not blank (trimmed);
// else the code's message; else the error's plain text form; printable
// either way (printable_text).
std::string user_message_for_error(const CoreError& error);

// Taken ports in words, one clause per port joined by "，": "端口 %1 已被占用",
// or "端口 %1 已被占用 (PID %2)" when the listening PIDs are known (several
// joined by ", ").
std::string busy_ports_message(std::span<const engine::BusyPort> ports);

}  // namespace quelt::cli
