#pragma once
// The proxy names under which nodes enter the engine configuration. A node's
// name must never collide with an engine policy, a label group or a name the
// configuration generator uses for its own proxies and groups, nor with the
// name of an earlier node.
//
// Pure functions; thread-safe.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "node/standard_node.h"

namespace quelt::rules {

// The 18 names no node proxy may bear: the engine's built-in policies and
// the proxies and groups the generator adds itself.
[[nodiscard]] std::span<const std::string_view> reserved_proxy_names();

// The name each of `nodes` enters the configuration under, same order:
//  - the name trimmed; leading "PreProxy-" prefixes removed; an empty name
//    becomes "{server}:{port}";
//  - a name that is taken (reserved, a label group name, "PROXY-UDP",
//    "CUSTOM-EXIT", or handed out to an earlier node; case-sensitive), or
//    that began with "PreProxy-", becomes "{name}-{suffix}", then
//    "{name}-{suffix}2", "{name}-{suffix}3", ... until one is free.
// A large node list is never copied for this: callers pair each node with
// its name.
[[nodiscard]] std::vector<std::string> unique_proxy_names(
    std::span<const node::StandardNode> nodes);

// Copies of `nodes`, each carrying its unique_proxy_names name (nothing
// else changes).
[[nodiscard]] std::vector<node::StandardNode> assign_unique_proxy_names(
    std::span<const node::StandardNode> nodes);

// Four lower-case hex digits: the low 16 bits of SipHash-1-3 (zero key) over
// the lower-cased server (as a string) and the port (as a u16). Stable across
// runs and processes; equal for the same server (ignoring case) and port.
[[nodiscard]] std::string node_name_suffix(const node::StandardNode& node);

}  // namespace quelt::rules
