#pragma once
// The core's node rate table: the panel's traffic rate multiplier per node
// name, shown beside each node. refresh_node_rates asks the panel at most
// once per 10-second window and keeps the answer in the panel_server_rates
// cell and, encrypted, in the "sub_rates" file of the data root (through
// the store writer; writes of one process are serialised), so a later
// process reads it back. Clearing lives in node_rate_reset.h.
//
// A table is not loaded (the file not yet consulted in this process),
// loaded and empty, or loaded with entries; a cleared table is loaded and
// empty and never read back from the file. Cells are taken one at a time
// through lock_recover, except that the generation is read while the
// last-refresh stamp is held (that order). Log tag "[倍率]".

#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "panel/panel_records.h"
#include "platform/json.h"

namespace quelt {

class QueltCore;

using NodeRateTable = std::map<std::string, double>;

// Refreshes the table for `session`'s panel: a panel kind without a rate
// list clears it; the operator's showNodeRate switch off, a forced
// pre-proxy without a URL, a client that cannot be built, a refresh less
// than 10 s after the last one (on the core's monotonic clock), a failed or
// empty answer, or a clear while the request ran keep it as it is.
// Blocks the calling thread for the request (at most the options'
// node_rates_budget); never call it from a task of the core's runtime.
void refresh_node_rates(QueltCore& core, const panel::Session& session);

// The table as readers see it: the loaded one, else the file read back
// (no file or an unreadable one: empty; a file that does not decrypt or
// parse: empty, logged), which then stays loaded.
[[nodiscard]] NodeRateTable read_node_rate_table(QueltCore& core);

// The decrypted rates file: one object of node names to numbers.
[[nodiscard]] std::expected<NodeRateTable, json::JsonError> parse_node_rate_file(
    std::string_view text);

}  // namespace quelt
