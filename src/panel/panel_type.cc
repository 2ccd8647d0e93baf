/*
 * Maps PanelType to its names and back, and answers capability questions per kind. to_string gives
 * the lower-case name, serialized_name and the strict JSON reader use the variant names, and
 * parse_panel_type accepts loose free text. kSerializedNames, kAllTypes and the capability table
 * all follow enum order. Indexing by the enum's value and matching by array position both depend
 * on that order.
 */
#include "panel/panel_type.h"

#include <algorithm>
#include <array>
#include <span>

#include "platform/json_reader.h"
#include "platform/unicode.h"

namespace quelt::panel {
namespace {

// Index i holds the name of enum value i. Reordering this array, kAllTypes or the enum breaks
// serialized_name and from_serialized.
constexpr std::array<std::string_view, 6> kSerializedNames = {"XBoard",  "V2BoardXiao",   "V2Board",
                                                              "Tessvar", "SSPanelMetron", "PPanel"};

constexpr std::array<PanelType, 6> kAllTypes = {PanelType::XBoard,        PanelType::V2BoardXiao,
                                                PanelType::V2Board,       PanelType::Tessvar,
                                                PanelType::SSPanelMetron, PanelType::PPanel};

// One bit per capability id, per kind. Ids 0 to 15 carry no meaning here;
// id 16 is the server node rates.
constexpr std::uint32_t bits(std::initializer_list<int> ids) {
  // Each id must be below 32 for the shift to stay in range; the table uses only 0 to 16.
  std::uint32_t set = 0;
  for (int id : ids) set |= std::uint32_t{1} << id;
  return set;
}

std::uint32_t capability_set(PanelType type) {
  // Built once, the first time a kind is asked about (thread-safe static).
  static const std::array<std::uint32_t, 6> table = {
      bits({0, 2, 4, 10, 11, 12, 13, 14, 15, 16}),                       // XBoard
      bits({0, 2, 3, 4, 7, 9, 10, 11, 12, 13, 14, 15, 16}),              // V2BoardXiao
      bits({0, 4, 11, 12, 13, 14, 15, 16}),                              // V2Board
      bits({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}),  // Tessvar
      bits({0, 3, 5, 11, 12, 13, 15}),                                   // SSPanelMetron
      bits({0, 3, 11, 12, 13, 15}),                                      // PPanel
  };
  // Rows follow enum order, so the cast picks the kind's own row. For example SSPanelMetron (value
  // 4) gets a row without id 16, so it has no server rates.
  return table[static_cast<std::size_t>(type)];
}

// Exact, case-sensitive match by position: "V2Board" gives PanelType::V2Board, while "v2board"
// finds nothing.
std::optional<PanelType> from_serialized(std::string_view name) {
  for (std::size_t i = 0; i < kSerializedNames.size(); ++i) {
    if (kSerializedNames[i] == name) return kAllTypes[i];
  }
  return std::nullopt;
}

// The error lists every variant name as the expected set.
json::JsonError unknown(std::string_view name) {
  return json::unknown_variant(name, std::span<const std::string_view>(kSerializedNames));
}

}  // namespace

std::string_view to_string(PanelType type) {
  switch (type) {
    case PanelType::XBoard:
      return "xboard";
    case PanelType::V2BoardXiao:
      return "v2board_xiao";
    case PanelType::V2Board:
      return "v2board";
    case PanelType::Tessvar:
      return "tessvar";
    case PanelType::SSPanelMetron:
      return "sspanel";
    case PanelType::PPanel:
      return "ppanel";
  }
  // Reached only by a value outside the six enumerators, which then reads as "v2board".
  return "v2board";
}

std::string_view serialized_name(PanelType type) {
  return kSerializedNames[static_cast<std::size_t>(type)];
}

std::optional<PanelType> parse_panel_type(std::string_view text) {
  // For example " V2Board-Xiao " trims to "V2Board-Xiao", lowers to "v2board-xiao", then loses the
  // '-' to become "v2boardxiao", which is V2BoardXiao.
  std::string lowered = unicode::to_lowercase(unicode::trim(text));
  std::erase_if(lowered, [](char c) { return c == ' ' || c == '-' || c == '_'; });
  if (lowered == "xboard") return PanelType::XBoard;
  if (lowered == "v2boardxiao") return PanelType::V2BoardXiao;
  if (lowered == "v2board") return PanelType::V2Board;
  if (lowered == "tessvar") return PanelType::Tessvar;
  // Both the short name and the full name read as SSPanelMetron, so "SS Panel" and
  // "sspanel_metron" both match.
  if (lowered == "sspanel" || lowered == "sspanelmetron") return PanelType::SSPanelMetron;
  if (lowered == "ppanel") return PanelType::PPanel;
  return std::nullopt;
}

json::Value panel_type_to_json(PanelType type) { return std::string(serialized_name(type)); }

std::expected<PanelType, json::JsonError> read_panel_type(json::Source& source) {
  // Peeks first, so that a string and a one-key map take separate paths. Any other token is
  // rejected as not an enum PanelType.
  auto next = source.peek();
  if (!next) return std::unexpected(std::move(next.error()));
  if (*next == json::Next::String) {
    auto name = source.scalar();
    if (!name) return std::unexpected(std::move(name.error()));
    if (auto type = from_serialized(name->text)) return *type;
    // locate attaches the source position to the unknown-variant error.
    return std::unexpected(source.locate(unknown(name->text)));
  }
  if (*next != json::Next::Map) return std::unexpected(json::reject(source, "enum PanelType"));
  // The externally tagged form of a unit variant: one key, a null value.
  std::optional<PanelType> found;
  auto done = source.map([&](json::MapAccess& access) -> std::expected<void, json::JsonError> {
    auto key = access.next_key();
    if (!key) return std::unexpected(std::move(key.error()));
    // next_key yields none at the map's end, so an empty map {} fails here.
    if (!*key) return std::unexpected(json::invalid_value("empty map", "enum PanelType"));
    // The key is checked before its value is read, so an unknown name fails without the value
    // being looked at.
    found = from_serialized(**key);
    if (!found) return std::unexpected(unknown(**key));
    auto at = access.value();
    if (!at) return std::unexpected(std::move(at.error()));
    // The inner reader rejects every value it is given. Only a value that read_optional takes as
    // absent gets through, which is the null of the unit form.
    auto unit =
        json::read_optional(**at, [](json::Source& s) -> std::expected<bool, json::JsonError> {
          return std::unexpected(json::reject(s, "unit"));
        });
    if (!unit) return std::unexpected(std::move(unit.error()));
    auto more = access.next_key();
    if (!more) return std::unexpected(std::move(more.error()));
    // A second key makes the map too long, so {"XBoard":null,"PPanel":null} fails with length 2.
    if (*more) return std::unexpected(json::invalid_length(2, "map with a single key"));
    return {};
  });
  if (!done) return std::unexpected(std::move(done.error()));
  // found is set on every path where the callback returned success, so it holds a kind here.
  return *found;
}

std::expected<PanelType, json::JsonError> panel_type_from_json(const json::Value& value) {
  // Dumps the tree to text and reads it back with the same strict reader, so both entry points
  // accept the same forms and give the same errors.
  return json::read_text(json::dump(value), read_panel_type);
}

bool panel_supports(PanelType type, std::uint8_t capability) {
  // Ids of 32 and above lie outside the 32-bit set; checking first also keeps the shift below in
  // range.
  if (capability >= 32) return false;
  return (capability_set(type) & (std::uint32_t{1} << capability)) != 0;
}

}  // namespace quelt::panel
