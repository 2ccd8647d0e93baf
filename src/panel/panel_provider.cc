/*
 * Holds the default answer of the optional server-rates operation.
 */
#include "panel/panel_provider.h"

#include "panel/classify.h"

namespace quelt::panel {

// Kinds without server rates inherit this NotSupported error.
PanelResult<std::vector<ServerRate>> PanelProvider::fetch_server_rates(const Session&,
                                                                       std::stop_token) const {
  return std::unexpected(not_supported_default("fetch_server_rates"));
}

}  // namespace quelt::panel
