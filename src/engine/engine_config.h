#pragma once
// The one door through which every engine configuration is made: the node
// list with the campus-network choices applied, handed with the caller's
// options to the mihomo generator.
//
// A node whose server is a campus domain with a chosen address (the
// resolved-hosts map that the campus pass publishes) gets that address as
// its server, while TLS and the HTTP-level transports keep presenting the
// domain. The caller's nodes and options are never changed. This call does
// not run the campus pass itself.
//
// Synchronous; safe from any thread. Reads the resolved-hosts slot once.

#include <expected>
#include <span>
#include <string>
#include <vector>

#include "config/generator_inputs.h"
#include "config/mihomo_generator.h"
#include "engine/engine_error.h"
#include "engine/engine_type.h"
#include "foundation/process_slots.h"
#include "node/standard_node.h"

namespace quelt::engine {

// The YAML document, or ConfigError: "引擎 {} 未编译进当前构建" for a kind
// that is not built in (after the rewrite and its log lines), or the
// generator's "Generation error: {}" / "Validation error: {}" /
// "Serialization error: {}".
[[nodiscard]] std::expected<std::string, EngineError> generate_config_for_type(
    EngineType type, std::span<const node::StandardNode> nodes,
    const config::GenerateOptions& options, const config::GeneratorHost& host = {});

// The nodes with the campus choices of `resolved` applied: empty when no
// node's server is a key of it (exact match), else a full copy in input
// order. Logs one INFO line per rewritten node.
[[nodiscard]] std::vector<node::StandardNode> apply_campus_hosts(
    std::span<const node::StandardNode> nodes, const ResolvedHostsMap& resolved);

}  // namespace quelt::engine
