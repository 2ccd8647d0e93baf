/*
 * Keeps one subscription link tied to an account fingerprint in the core's known_panel_link cell.
 * Remembering a link overwrites the cell and clearing empties it. A lookup succeeds only on an
 * exact fingerprint match.
 */
#include "core/sources/known_panel_link.h"

#include <utility>

#include "core/quelt_core.h"

namespace quelt {

void clear_known_panel_link(QueltCore& core) {
  *lock_recover(core.known_panel_link, "known_panel_link") = std::nullopt;
}

void remember_known_panel_link(QueltCore& core, std::string_view owner_fingerprint,
                               std::string_view link) {
  *lock_recover(core.known_panel_link, "known_panel_link") =
      std::pair(std::string(owner_fingerprint), std::string(link));
}

std::optional<std::string> known_panel_link_for(QueltCore& core,
                                                std::string_view owner_fingerprint) {
  const auto known = lock_recover(core.known_panel_link, "known_panel_link");
  // An empty cell or a different fingerprint gives nothing; a match copies the link out while the
  // lock is held.
  if (!known->has_value() || (*known)->first != owner_fingerprint) return std::nullopt;
  return (*known)->second;
}

}  // namespace quelt
