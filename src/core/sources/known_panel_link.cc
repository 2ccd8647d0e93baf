#include "core/sources/known_panel_link.h"

#include "core/quelt_core.h"

namespace quelt {

void clear_known_panel_link(QueltCore& core) {
  *lock_recover(core.known_panel_link, "known_panel_link") = std::nullopt;
}

}  // namespace quelt
