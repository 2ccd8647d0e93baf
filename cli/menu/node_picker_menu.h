#pragma once
// The menu's node picker: the cached nodes, marked when the current engine
// kind cannot run them (they can still be chosen; the core decides) and
// when they are the chosen node; the choice goes to the core, and only a
// choice the core accepted is saved in the store. A store that cannot be
// written leaves the switch said without "✅", followed by one line on
// standard error naming the store and the reason.

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/quelt_core.h"
#include "node/engine_support.h"
#include "platform/json.h"

namespace quelt::cli {

// Whether the engine kind cannot run the node (one element of the cached
// node list).
using NodeUnsupportedCheck = std::function<bool(node::EngineType, const json::Value& node)>;

struct NodePickerList {
  std::vector<std::string> names{};   // one per cached node
  std::vector<std::string> labels{};  // one per node, then "← 返回"
  std::size_t initial = 0;            // the chosen node's position, else 0
};

// Labels "{name}{ [协议不受当前引擎支持]}{ ← 当前}". An absent `selected`
// matches no node.
NodePickerList node_picker_list(std::span<const json::Value> nodes,
                                const std::optional<std::string>& selected,
                                const std::function<bool(const json::Value&)>& unsupported);

void pick_node_menu(QueltCore& core, const std::string& data_dir,
                    const NodeUnsupportedCheck& unsupported);

}  // namespace quelt::cli
