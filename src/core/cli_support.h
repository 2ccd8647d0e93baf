#pragma once
// Small routines that only the command-line front end calls: reading the
// failed source names out of a node-list result, marking protocols an engine
// cannot run, and negotiating the panel's UI language. They take plain
// arguments, touch no core state, and never fail (an unusable input gives an
// empty or false result). The node choice, the version ordering and the
// update signature check have their own headers.

#include <string>
#include <string_view>
#include <vector>

#include "node/engine_support.h"

namespace quelt {

// The text elements, in order, of the array under "failed_source_names" in
// a node-list result object (other elements skipped). Empty for text that
// is not JSON, a value that is not an object, or a key that is missing or
// not an array.
[[nodiscard]] std::vector<std::string> read_failed_source_names(std::string_view node_list_json);

// Whether the engine cannot run the protocol: the name with its ASCII
// letters lower-cased (nothing trimmed) refused by
// node::engine_supports_protocol. The empty name is never marked. With
// mihomo only "shadowtls", in any letter case, is marked.
[[nodiscard]] bool protocol_unsupported_by_engine(node::EngineType engine,
                                                  std::string_view protocol_name);

// Logs the request at INFO, then sets the panel requests' UI locale to the
// tag of the trimmed text ("zh" -> "zh-CN", "zh_Hant" -> "zh-TW", ...; see
// panel::set_ui_locale), or clears it for a text the table lacks.
void set_panel_ui_locale(std::string_view language);

}  // namespace quelt
