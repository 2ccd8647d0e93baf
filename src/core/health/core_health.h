#pragma once
// The core's own health seam: node selections and engine stops reach the
// node fault notice and the select marker of core/health/node_fault.h; the
// test engine comes from the base.

#include "core/health_seam.h"

namespace quelt {

class CoreHealth final : public HealthSeam {
 public:
  std::optional<std::string> write_select_marker(QueltCore& core,
                                                 std::optional<std::string_view> group,
                                                 std::string_view node,
                                                 std::optional<std::uint16_t> api_port) override;
  void note_user_selected_other(QueltCore& core,
                                const std::optional<std::string>& notice_node) override;
  void delete_fault_notice(QueltCore& core, std::string_view reason) override;
};

}  // namespace quelt
