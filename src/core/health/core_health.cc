#include "core/health/core_health.h"

#include "core/health/node_fault.h"

namespace quelt {

// The free functions are named like the members: qualified, or the call
// would find the member again.

std::optional<std::string> CoreHealth::write_select_marker(QueltCore& core,
                                                           std::optional<std::string_view> group,
                                                           std::string_view node,
                                                           std::optional<std::uint16_t> api_port) {
  return quelt::write_select_marker(core, group, node, api_port);
}

void CoreHealth::note_user_selected_other(QueltCore& core,
                                          const std::optional<std::string>& notice_node) {
  quelt::note_user_selected_other(core, notice_node);
}

void CoreHealth::delete_fault_notice(QueltCore& core, std::string_view reason) {
  quelt::delete_fault_notice(core, reason);
}

}  // namespace quelt
