#pragma once
// The last subscription link the panel gave, with the fingerprint of the
// account it belongs to, kept in the core's known_panel_link cell.

namespace quelt {

class QueltCore;

// Forgets the link (the cell taken through lock_recover). Never fails.
void clear_known_panel_link(QueltCore& core);

}  // namespace quelt
