#pragma once
// Emptying the core's node rate table: the in-memory map, its refresh
// stamp and its stored file. Called when the panel changes or has no rate
// list. Cells are taken one at a time (lock_recover); any thread.

#include <optional>
#include <string>
#include <string_view>

namespace quelt {

class QueltCore;

// The stored rate table's file: the opaque "sub_rates" name in the data root
// of `data_dir`; none when that root is blank.
[[nodiscard]] std::optional<std::string> sub_rates_path(std::string_view data_dir);

// Sets the table to a loaded empty map, counts a new table generation (so a
// refresh still under way does not write its older answer back), forgets
// the last refresh, and deletes the stored file unless the table was
// already loaded and empty. A failed deletion is logged at WARN.
void clear_node_rates(QueltCore& core);

}  // namespace quelt
