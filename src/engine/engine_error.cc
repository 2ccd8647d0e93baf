/*
 * Gives each EngineError kind its debug form: the bare kind name, or the name with the carried
 * text quoted, or the exit code, in parentheses.
 */
#include "engine/engine_error.h"

#include <string_view>

#include "platform/json.h"

namespace quelt::engine {

namespace {

// The carried text goes through json::debug_quote inside the parentheses, as in StartFailed("x").
std::string carrying(std::string_view name, const std::string& text) {
  return fmt::format("{}({})", name, json::debug_quote(text));
}

}  // namespace

std::string debug_text(const EngineError& error) {
  using K = EngineError::Kind;
  switch (error.kind) {
    case K::NotRunning:
      return "NotRunning";
    case K::AlreadyRunning:
      return "AlreadyRunning";
    case K::StartFailed:
      return carrying("StartFailed", error.text);
    case K::UserCancelled:
      return "UserCancelled";
    case K::StopFailed:
      return carrying("StopFailed", error.text);
    case K::ConfigError:
      return carrying("ConfigError", error.text);
    case K::BinaryNotFound:
      return carrying("BinaryNotFound", error.text);
    case K::ProcessExited:
      return fmt::format("ProcessExited({})", error.exit_code);
    case K::CommError:
      return carrying("CommError", error.text);
    case K::SwitchFailed:
      return carrying("SwitchFailed", error.text);
    case K::IoError:
      return carrying("IoError", error.text);
    case K::Timeout:
      return carrying("Timeout", error.text);
  }
  // Reached only for a kind value outside the listed enumerators, and gives an empty text.
  return {};
}

}  // namespace quelt::engine
