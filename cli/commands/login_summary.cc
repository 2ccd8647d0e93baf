/*
 * Reads only the stored settings to build the start-up's login and cache lines.
 */
#include "cli/commands/login_summary.h"

#include <fmt/format.h>

#include "cli/cached_nodes.h"

namespace quelt::cli {

std::string login_summary_text(const CliConfig& config) {
  if (!config.session_json) return "  ⚠️  尚未登录，请选择 [1] 登录\n";
  std::string text = "  已登录\n";
  if (!config.nodes_json) return text;
  // A cache that does not parse drops only the count line.
  if (const auto nodes = parse_cached_nodes(*config.nodes_json)) {
    text += fmt::format("  已缓存 {} 个节点\n", nodes->size());
  }
  return text;
}

}  // namespace quelt::cli
