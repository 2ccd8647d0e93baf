/*
 * Builds the debug texts that log lines print for AdapterError and EngineState. Each kind maps to
 * its name, followed in braces by the one field that kind carries. A state in Error wraps its
 * error's text in "Error(...)", so one call on a state gives the whole nested form.
 */
#include "engine/engine_state.h"

#include <fmt/format.h>

#include "platform/json.h"

namespace quelt::engine {

namespace {

// The detail is quoted with escapes by json::debug_quote, so a quote or line feed inside it cannot
// break the braces around it. "{{" and "}}" are fmt's literal braces. For example, name "Other"
// with detail x gives Other { detail: "x" }.
std::string with_detail(std::string_view name, const std::string& detail) {
  return fmt::format("{} {{ detail: {} }}", name, json::debug_quote(detail));
}

}  // namespace

std::string debug_text(const AdapterError& error) {
  using K = AdapterError::Kind;
  switch (error.kind) {
    case K::ProcessDied:
      return fmt::format("ProcessDied {{ exit_code: {} }}", error.exit_code);
    case K::StartTimeout:
      return "StartTimeout";
    case K::BinaryMissing:
      return "BinaryMissing";
    case K::WintunMissing:
      return "WintunMissing";
    case K::TunConfigWriteFailed:
      return with_detail("TunConfigWriteFailed", error.detail);
    case K::TunStartFailed:
      return with_detail("TunStartFailed", error.detail);
    case K::TunExited:
      return with_detail("TunExited", error.detail);
    case K::StartFailed:
      return with_detail("StartFailed", error.detail);
    case K::StartRetriesExhausted:
      return fmt::format("StartRetriesExhausted {{ attempts: {} }}", error.attempts);
    case K::Other:
      return with_detail("Other", error.detail);
  }
  // Reached only for a kind value outside the enumerators, which gives an empty text.
  return {};
}

std::string debug_text(const EngineState& state) {
  using K = EngineState::Kind;
  switch (state.kind) {
    case K::Idle:
      return "Idle";
    case K::Starting:
      return "Starting";
    case K::Running:
      return "Running";
    case K::Stopping:
      return "Stopping";
    case K::Error:
      return "Error(" + debug_text(state.error) + ")";
  }
  return {};
}

}  // namespace quelt::engine
