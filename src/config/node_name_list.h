#pragma once
// Proxy-group member lists that end with every accepted node, held as one
// shared name table until they are written.
//
// The generator builds some twenty such groups; with each name a text value
// of its own, a configuration for ten thousand nodes would hold twenty
// copies of every name. A group's "proxies" list instead ends with a
// stand-in for the names (a binary value, which no reader of outside text
// yields), and the names are put in place only where the whole lists are
// needed: one group at a time as the document is written, or before the
// group-pruning walk.
//
// Pure functions; thread-safe.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"

namespace quelt::config {

// The stand-in for every name of the table, in order, or every name but the
// one at index `skipped`.
[[nodiscard]] json::OrderedValue node_names_stand_in(
    std::optional<std::size_t> skipped = std::nullopt);

// A proxy group of type "select" whose members are `head`, then every name
// of the table (but the one at `skipped`) as a stand-in.
[[nodiscard]] json::OrderedValue select_group_ending_in_nodes(
    std::string_view name, const std::vector<std::string>& head,
    std::optional<std::size_t> skipped = std::nullopt);

// Whether `value` holds a stand-in at any depth.
[[nodiscard]] bool holds_node_names_stand_in(const json::OrderedValue& value);

// Replaces each stand-in in `value` (at any depth) by the names of `names`
// it stands for.
void put_in_node_names(json::OrderedValue& value, std::span<const std::string> names);

}  // namespace quelt::config
