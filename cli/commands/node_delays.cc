/*
 * Converts between the store's node_delays text and records. Reading accepts all of the array or
 * nothing, and writing gives the same pair layout back.
 */
#include "cli/commands/node_delays.h"

#include <limits>

#include "platform/json.h"

namespace quelt::cli {
namespace {

// Accepts exactly a two-element array with a string name. A null second element stands for a node
// that did not answer.
std::optional<NodeDelayRecord> record_of(const json::Value& pair) {
  if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string()) return std::nullopt;
  NodeDelayRecord record{.name = pair[0].get<std::string>()};
  if (pair[1].is_null()) return record;
  const auto delay = json::non_negative_integer(pair[1]);
  // A delay outside 0..4294967295 is rejected, for example 4294967296, so the cast below never
  // truncates.
  if (!delay || *delay > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  record.delay_ms = static_cast<std::uint32_t>(*delay);
  return record;
}

}  // namespace

std::vector<NodeDelayRecord> read_node_delays(const std::optional<std::string>& node_delays) {
  if (!node_delays) return {};
  const auto value = json::parse(*node_delays);
  if (!value || !value->is_array()) return {};
  std::vector<NodeDelayRecord> records;
  records.reserve(value->size());
  for (const json::Value& pair : *value) {
    auto record = record_of(pair);
    // One malformed pair drops every record, never just that pair, so the list shown is all or
    // nothing.
    if (!record) return {};
    records.push_back(std::move(*record));
  }
  return records;
}

std::string node_delays_text(const std::vector<NodeDelayRecord>& records) {
  json::Value array = json::Value::array();
  for (const NodeDelayRecord& record : records) {
    array.push_back(json::Value::array(
        {record.name, record.delay_ms ? json::Value(*record.delay_ms) : json::Value(nullptr)}));
  }
  return json::dump(array);
}

}  // namespace quelt::cli
