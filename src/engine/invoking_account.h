#pragma once
// The account this run acts for. Run as root under sudo, the engines,
// launch records and processes that count are those of the account that
// ran sudo (and root's), not every root process of the machine.
//
// Thread-safe.

#include <cstdint>
#include <optional>
#include <string_view>

namespace quelt::engine {

// The account this run acts for: the real user, or, when the real user is
// root and SUDO_UID names another account, the one that ran sudo. Anything
// but a plain decimal user id in SUDO_UID is ignored.
[[nodiscard]] std::uint32_t invoking_uid(std::uint32_t real_uid,
                                         std::optional<std::string_view> sudo_uid);
// The same for this process: process::real_uid() and the SUDO_UID variable.
[[nodiscard]] std::uint32_t invoking_uid();

}  // namespace quelt::engine
