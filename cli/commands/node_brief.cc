/*
 * Builds one choice entry per cached node, in node order, and attaches a measured delay found by
 * the node's display name. A node whose fields are missing or of the wrong type still yields an
 * entry with empty or zero defaults.
 */
#include "cli/commands/node_brief.h"

#include "cli/cached_nodes.h"
#include "cli/commands/first_record_by_name.h"

namespace quelt::cli {
namespace {

std::string text_or_empty(const json::Value* value) {
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

}  // namespace

std::vector<NodeChoiceEntry> node_brief_fields(
    std::span<const json::Value> nodes, std::optional<std::span<const MeasuredDelay>> delays) {
  // The lookup exists only when measurements were handed in, so without them every find below
  // yields null and no entry gets a delay.
  std::optional<FirstRecordByName<MeasuredDelay>> measured;
  if (delays) measured.emplace(*delays);
  std::vector<NodeChoiceEntry> briefs;
  briefs.reserve(nodes.size());
  for (const json::Value& node : nodes) {
    NodeChoiceEntry brief{.name = node_display_name(node),
                          .server = text_or_empty(json::member(node, "server"))};
    if (auto port = json::non_negative_integer(json::member(node, "port"))) {
      // A port above 65535 keeps only its low 16 bits: 70000 & 0xFFFF gives 4464.
      brief.port = static_cast<std::uint16_t>(*port & 0xFFFF);
    }
    // The match uses the display name computed above, so a node is paired with a record by the
    // same text the user sees.
    if (const MeasuredDelay* delay = measured ? measured->find(brief.name) : nullptr) {
      brief.delay_ms = static_cast<std::int32_t>(delay->delay_ms);
    }
    briefs.push_back(std::move(brief));
  }
  return briefs;
}

}  // namespace quelt::cli
