/*
 * Each helper forwards its argument to a parser or setter and turns unusable input into an empty
 * or false result.
 */
#include "core/cli_support.h"

#include "panel/ui_locale.h"
#include "platform/ascii_text.h"
#include "platform/json.h"
#include "platform/log.h"

namespace quelt {

std::vector<std::string> read_failed_source_names(std::string_view node_list_json) {
  std::vector<std::string> names;
  // A parse failure and a missing or non-array member both return the empty list. Elements that
  // are not text are skipped one by one.
  const auto document = json::parse(node_list_json);
  if (!document) return names;
  const json::Value* failed = json::member(*document, "failed_source_names");
  if (failed == nullptr || !failed->is_array()) return names;
  for (const json::Value& element : *failed) {
    if (element.is_string()) names.push_back(element.get<std::string>());
  }
  return names;
}

bool protocol_unsupported_by_engine(node::EngineType engine, std::string_view protocol_name) {
  if (protocol_name.empty()) return false;
  // Lowering affects only ASCII letters, so "ShadowTLS" is looked up as "shadowtls".
  return !node::engine_supports_protocol(engine, ascii::lower(protocol_name));
}

void set_panel_ui_locale(std::string_view language) {
  // The request is logged before it is applied, so it appears even when the table lacks the tag.
  log::info("proxy_ffi::quelt_core::panel", "[Panel] 设置 UI locale 协商", {{"locale", language}});
  panel::set_ui_locale(language);
}

}  // namespace quelt
