#include "exits/json_error_log.h"

#include <fmt/format.h>

#include <array>
#include <string_view>

namespace quelt::exits {
namespace {

// Messages that only name our own fields or lengths.
constexpr std::array<std::string_view, 3> kSafePrefixes = {"missing field `", "duplicate field `",
                                                           "invalid length "};

// Messages that describe the value found, and the kind each keeps.
struct QuotingKind {
  std::string_view prefix;
  std::string_view kind;
};
constexpr std::array<QuotingKind, 4> kQuotingKinds = {{
    {"invalid type: ", "invalid type"},
    {"invalid value: ", "invalid value"},
    {"unknown variant ", "unknown variant"},
    {"unknown field ", "unknown field"},
}};

std::string message_without_value(const json::JsonError& error) {
  const std::string_view message = error.message;
  if (error.kind != json::JsonError::Kind::Data) return error.message;
  for (std::string_view prefix : kSafePrefixes) {
    if (message.starts_with(prefix)) return error.message;
  }
  for (const QuotingKind& quoting : kQuotingKinds) {
    if (!message.starts_with(quoting.prefix)) continue;
    // The expectation is our own text and comes last; a quoted value could
    // itself contain ", expected", hence the last occurrence.
    const std::size_t expected = message.rfind(", expected ");
    if (expected == std::string_view::npos) return std::string(quoting.kind);
    return fmt::format("{}{}", quoting.kind, message.substr(expected));
  }
  return "invalid data";
}

}  // namespace

std::string loggable_json_error(const json::JsonError& error) {
  std::string text = message_without_value(error);
  if (error.line == 0) return text;
  return fmt::format("{} at line {} column {}", text, error.line, error.column);
}

}  // namespace quelt::exits
