#pragma once
// The node list view (menu item "nodes"): the cached node list of the
// settings store, in cached order and unfiltered, numbered from 1, with the
// last measured delay of each node and a mark on the selected one. Reads
// the store only; never changes it.

#include <string>

namespace quelt::cli {

// Prints the list on standard output, or on standard error why there is
// none (no cached list: "  ❌ 没有缓存的节点，请先登录"; a damaged one: the
// reader's message).
void cmd_nodes(const std::string& data_dir);

}  // namespace quelt::cli
