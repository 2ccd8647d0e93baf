#pragma once
// The last subscription link the panel gave, with the fingerprint of the
// account it belongs to (token_fingerprint of the session token), kept in
// the core's known_panel_link cell. A link is handed out only for the same
// fingerprint, so it never passes to another account.
//
// The cell is taken through lock_recover, briefly; any thread.

#include <optional>
#include <string>
#include <string_view>

namespace quelt {

class QueltCore;

// Forgets the link. Never fails.
void clear_known_panel_link(QueltCore& core);

// Remembers `link` for the account of `owner_fingerprint`, replacing what
// was there.
void remember_known_panel_link(QueltCore& core, std::string_view owner_fingerprint,
                               std::string_view link);

// A copy of the remembered link when it belongs to `owner_fingerprint`.
[[nodiscard]] std::optional<std::string> known_panel_link_for(QueltCore& core,
                                                              std::string_view owner_fingerprint);

}  // namespace quelt
