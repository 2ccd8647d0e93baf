#pragma once
// The stand-in for a chosen node the engine cannot run: the engine start
// replaces such a choice by a node of the list the engine kind does run,
// preferring the common protocols. Pure.

#include <optional>
#include <span>
#include <string>

#include "node/engine_support.h"
#include "node/standard_node.h"

namespace quelt {

// Among the nodes the engine kind runs, in list order: the first whose
// protocol is "vless", "vmess", "trojan" or "shadowsocks"; else the first
// one at all; none when the kind runs none of them.
[[nodiscard]] std::optional<std::string> filter_compilable_nodes(
    std::span<const node::StandardNode> nodes, node::EngineType engine);

}  // namespace quelt
