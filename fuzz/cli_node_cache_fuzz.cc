// The node list cached in the settings store is a JSON text that any
// process of the user can write: the start-up summary and the node picker
// must read whatever is there without failing, one label per node plus the
// way back, and a starting highlight inside the list.

#include <cstddef>
#include <cstdint>
#include <string>

#include "cli/cached_nodes.h"
#include "cli/login_summary.h"
#include "cli/node_picker_menu.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quelt::cli::CliConfig config;
  config.session_json = "{}";
  config.nodes_json = std::string(reinterpret_cast<const char*>(data), size);
  (void)quelt::cli::login_summary_text(config);

  const auto nodes = quelt::cli::parse_cached_nodes(*config.nodes_json);
  if (!nodes) return 0;
  const auto list = quelt::cli::node_picker_list(
      *nodes, std::string("unknown"), [size](const quelt::json::Value&) { return size % 2 == 0; });
  if (list.labels.size() != list.names.size() + 1) __builtin_trap();
  if (list.names.size() != nodes->size()) __builtin_trap();
  if (list.initial >= list.labels.size()) __builtin_trap();
  return 0;
}
