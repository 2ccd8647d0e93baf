/*
 * Chooses the engine kind for start-up: the first built-in type, replaced by the preferences'
 * engine_override only when that text names a built-in type.
 */
#include "core/lifecycle/startup_engine.h"

#include <optional>
#include <string>

#include "core/ui_prefs.h"
#include "platform/log.h"

namespace quelt {
namespace {

constexpr std::string_view kTarget = "proxy_ffi::quelt_core";

// Each missing piece yields none: an empty directory, no document, a non-object document, or an
// absent or non-string key.
std::optional<std::string> engine_override_text(std::string_view data_dir) {
  if (data_dir.empty()) return std::nullopt;
  const std::optional<json::Value> document = read_ui_prefs_document(data_dir);
  if (!document || !document->is_object()) return std::nullopt;
  const auto found = document->find("engine_override");
  if (found == document->end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

}  // namespace

StartupEngine choose_startup_engine(std::string_view data_dir) {
  // front() requires builtin_engine_types() to be non-empty; its first entry is the default.
  StartupEngine chosen{.type = engine::builtin_engine_types().front()};
  if (auto text = engine_override_text(data_dir)) {
    const std::optional<engine::EngineType> named = engine::EngineType::from_name(*text);
    // An unknown name, or a known type that is not built-in, is dropped silently, and the default
    // stays with from_override false.
    if (named && engine::is_builtin_engine(*named)) chosen = {.type = *named, .from_override = true};
  }
  log::info(kTarget, "启动引擎已确定",
            {{"default_engine", engine::engine_type_name(chosen.type)},
             {"from_override", chosen.from_override}});
  return chosen;
}

}  // namespace quelt
