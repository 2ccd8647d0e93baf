#pragma once
// One panel client operation run to completion on the core's runtime,
// blocking the calling thread (never a worker of that runtime). A call cut
// short by the runtime's shutdown fails as a network error.

#include <stop_token>
#include <type_traits>
#include <utility>

#include "core/quelt_core.h"
#include "panel/panel_error.h"

namespace quelt {

template <class F>
[[nodiscard]] auto run_panel_call(QueltCore& core, F call)
    -> std::invoke_result_t<F&, std::stop_token> {
  auto result = core.runtime().block_on(std::move(call));
  if (!result) {
    return std::unexpected(panel::PanelError::network(
        panel::FailureKind::of(panel::FailureKind::Kind::Other)));
  }
  return std::move(*result);
}

}  // namespace quelt
