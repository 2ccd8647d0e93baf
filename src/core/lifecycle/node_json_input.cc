#include "core/lifecycle/node_json_input.h"

#include <fmt/format.h>

#include <utility>

#include "core/lifecycle/node_json_report.h"
#include "exits/json_error_log.h"
#include "platform/unicode.h"

namespace quelt {
namespace {

bool is_list_text(std::string_view json) { return unicode::trim_start(json).starts_with('['); }

}  // namespace

std::expected<std::vector<node::StandardNode>, json::JsonError> parse_node_list_or_single(
    std::string_view json) {
  if (is_list_text(json)) return node::parse_node_list_json(json);
  auto single = node::parse_node_json(json);
  if (!single) return std::unexpected(std::move(single.error()));
  std::vector<node::StandardNode> nodes;
  nodes.push_back(std::move(*single));
  return nodes;
}

std::expected<std::vector<node::StandardNode>, CoreError> parse_nodes_for_call_site(
    TelemetryGuard& telemetry, std::string_view json, std::string_view call_site) {
  auto nodes = parse_node_list_or_single(json);
  if (nodes) return std::move(*nodes);
  const std::string site = fmt::format("{}.{}", call_site, is_list_text(json) ? "array" : "single");
  parse_nodes_with_telemetry(telemetry, site, json, nodes.error());
  return std::unexpected(
      CoreError::internal("internal_serialize_failed", exits::loggable_json_error(nodes.error())));
}

}  // namespace quelt
