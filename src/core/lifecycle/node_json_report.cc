#include "core/lifecycle/node_json_report.h"

#include <fmt/format.h>

#include <cstdint>
#include <string>

#include "exits/json_error_log.h"
#include "log/telemetry.h"
#include "platform/log.h"
#include "platform/unicode.h"

namespace quelt {
namespace {

constexpr std::string_view kTarget = "proxy_ffi::quelt_core::engine";

std::string_view kind_name(json::JsonError::Kind kind) {
  switch (kind) {
    case json::JsonError::Kind::Syntax:
      return "Syntax";
    case json::JsonError::Kind::Data:
      return "Data";
    case json::JsonError::Kind::Eof:
      return "Eof";
    case json::JsonError::Kind::Io:
      return "Io";
  }
  return "Io";
}

// Occurrences of `"id":` from the start of the text, not overlapping.
std::uint64_t id_key_count(std::string_view text) {
  constexpr std::string_view kIdKey = "\"id\":";
  std::uint64_t count = 0;
  for (std::size_t at = text.find(kIdKey); at != std::string_view::npos;
       at = text.find(kIdKey, at + kIdKey.size())) {
    ++count;
  }
  return count;
}

bool starts_with_array(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\n\r");
  return first != std::string_view::npos && text[first] == '[';
}

}  // namespace

void parse_nodes_with_telemetry(TelemetryGuard& telemetry, std::string_view call_site,
                                std::string_view text, const json::JsonError& error) {
  const std::string_view classify = kind_name(error.kind);
  const std::string message = std::string(
      unicode::truncate_chars(exits::loggable_json_error(error), kNodeJsonErrorMessageMax));
  const std::uint64_t count = id_key_count(text);
  const bool array = starts_with_array(text);

  log::warn(kTarget, fmt::format("[node_json] 节点 JSON 反序列化失败: {}", message),
            {{"call_site", call_site},
             {"json_len", static_cast<unsigned long long>(text.size())},
             {"node_count_hint", static_cast<unsigned long long>(count)},
             {"starts_with_array", array},
             {"err.line", static_cast<unsigned long long>(error.line)},
             {"err.column", static_cast<unsigned long long>(error.column)},
             {"err.classify", classify}});

  if (!telemetry.is_set()) return;
  telemetry.with_scope(
      [&](sentry::Scope& scope) {
        scope.set_tag("node_json.call_site", call_site);
        scope.set_tag("node_json.classify", classify);
        scope.set_extra("node_json.len", json::Value(text.size()));
        scope.set_extra("node_json.node_count_hint", json::Value(count));
        scope.set_extra("node_json.err_line", json::Value(error.line));
        scope.set_extra("node_json.err_column", json::Value(error.column));
        scope.set_extra("node_json.starts_with_array", json::Value(array));
        scope.set_extra("node_json.err_msg", json::Value(message));
      },
      [&] {
        telemetry.capture_message(
            fmt::format("node_json parse failed at {} ({})", call_site, classify),
            sentry::Level::Error);
      });
}

}  // namespace quelt
