// The cached node list and the delay records of the settings store are
// text any process of the user can write: whatever they hold, reading them
// for the start-up summary, the node picker, the node list, the connect's
// support check and its automatic choice must give values, never a crash or
// a hang; the picker has one label per node plus the way back and starts
// inside its list.
//
// Input: the first byte picks the reader; the rest is the text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cli/cached_nodes.h"
#include "cli/commands/login_summary.h"
#include "cli/commands/node_brief.h"
#include "cli/commands/node_delays.h"
#include "cli/menu/node_picker_menu.h"
#include "core/health/node_json_supported_by_engine.h"
#include "core/lifecycle/node_choice.h"
#include "fuzz/fuzz_target.h"

QUELT_FUZZ_TARGET(cli_cached_nodes_fuzz) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    (void)quelt::cli::read_node_delays(std::string(text));
    return 0;
  }
  quelt::cli::CliConfig config;
  config.session_json = "{}";
  config.nodes_json = std::string(text);
  (void)quelt::cli::login_summary_text(config);

  auto nodes = quelt::cli::parse_cached_nodes(text);
  if (!nodes) return 0;
  const auto list = quelt::cli::node_picker_list(
      *nodes, std::string("unknown"), [size](const quelt::json::Value&) { return size % 2 == 0; });
  if (list.labels.size() != list.names.size() + 1) __builtin_trap();
  if (list.names.size() != nodes->size()) __builtin_trap();
  if (list.initial >= list.labels.size()) __builtin_trap();
  for (const quelt::json::Value& node : *nodes) {
    (void)quelt::cli::node_display_name(node);
    for (auto engine : {quelt::node::EngineType::SingBox, quelt::node::EngineType::Xray,
                        quelt::node::EngineType::Mihomo}) {
      (void)quelt::node_json_supported_by_engine(engine, node);
    }
  }
  const auto briefs = quelt::cli::node_brief_fields(*nodes, std::nullopt);
  if (briefs.size() != nodes->size()) __builtin_trap();
  (void)quelt::pick_connectable_node(briefs, std::nullopt);
  return 0;
}
