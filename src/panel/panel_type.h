#pragma once
// The six kinds of operator web panel and the capability table of each kind.
// The stored session carries the kind in its serialized form (the variant
// name); settings name it in free text, read by parse_panel_type.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.h"
#include "platform/json_reader.h"

namespace quelt::panel {

enum class PanelType { XBoard, V2BoardXiao, V2Board, Tessvar, SSPanelMetron, PPanel };

// Capability id of the server node rates, the only id the system asks about.
inline constexpr std::uint8_t kCapabilityServerRates = 16;

// "xboard", "v2board_xiao", "v2board", "tessvar", "sspanel", "ppanel".
[[nodiscard]] std::string_view to_string(PanelType type);
// The variant name: "XBoard", "V2BoardXiao", "V2Board", "Tessvar",
// "SSPanelMetron", "PPanel".
[[nodiscard]] std::string_view serialized_name(PanelType type);

// Reads a kind named in free text: trimmed (Unicode white space),
// lower-cased, every ' ', '-' and '_' removed, then compared whole. None when
// the text names no kind.
[[nodiscard]] std::optional<PanelType> parse_panel_type(std::string_view text);

// JSON string holding the variant name.
[[nodiscard]] json::Value panel_type_to_json(PanelType type);
// The strict reader of a stored kind: exactly a variant name (case-sensitive),
// as a string or as {"Name": null}. Anything else fails with the reader's
// error ("unknown variant `v2board`, expected one of `XBoard`, ...").
[[nodiscard]] std::expected<PanelType, json::JsonError> read_panel_type(json::Source& source);
// read_panel_type of a value tree.
[[nodiscard]] std::expected<PanelType, json::JsonError> panel_type_from_json(
    const json::Value& value);

// True when the kind's capability set holds `capability`.
[[nodiscard]] bool panel_supports(PanelType type, std::uint8_t capability);

}  // namespace quelt::panel
