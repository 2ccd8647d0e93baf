#pragma once
// The engine configuration generator: a node list and a GenerateOptions
// record in, the complete mihomo configuration document out, as YAML text.
//
// One pass builds proxies (refused nodes are skipped with a warning), the
// main group "PROXY", custom exit chains, the DNS section, label, template
// and GLOBAL groups, the rule list, rule providers and geodata references,
// the pre-proxy listener and the fixed top-level keys, then merges the
// operator's remote rules and writes YAML. Every mapping of the document
// has its keys in ascending byte order.
//
// The result holds node secrets: whoever stores it must write the file
// readable by the owner only (fs::write_file_atomic gives 0600).
//
// Runs on the caller's thread; several generations may run at once. Reads
// the remote-rule snapshot and breaker, writes built-in geodata files into
// `data_dir`, and records whether label groups were pruned.

#include <expected>
#include <filesystem>
#include <span>
#include <string>

#include "config/default_route.h"
#include "config/generator_inputs.h"
#include "node/standard_node.h"

namespace quelt::config {

// What the generator reads from the machine, replaceable in tests.
struct GeneratorHost {
  // The kernel routing table whose default route TUN mode binds to.
  std::filesystem::path route_table = std::filesystem::path(kProcNetRoute);
};

// The YAML document, or Generation ("没有有效的代理节点" and the other
// refusals) / Serialization.
[[nodiscard]] std::expected<std::string, ConfigError> generate_mihomo_config(
    std::span<const node::StandardNode> nodes, const GenerateOptions& options,
    const GeneratorHost& host = {});

// Whether the last generation removed a label group that no rule reached
// after the remote merge. Process-wide; the last writer wins.
[[nodiscard]] bool label_groups_pruned();

}  // namespace quelt::config
