/*
 * Checks how panel types are read and written: free-text parsing, the round trip through
 * to_string, the stricter JSON form and the capability table behind panel_supports. The parsing
 * table shows that case, surrounding whitespace and hyphen, underscore or space separators are
 * ignored, while unknown words and an inner tab are rejected.
 */
#include "panel/panel_type.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quelt::panel {
namespace {

TEST(ParsePanelType, ReadsFreeTextNames) {
  struct Row {
    std::string text;
    std::optional<PanelType> expected;
  };
  const Row rows[] = {
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"board", std::nullopt},
      {"SSPANEL", PanelType::SSPanelMetron},
      {"sspanel-metron", PanelType::SSPanelMetron},
      {"SSPanel_Metron", PanelType::SSPanelMetron},
      {"XBoard\t", PanelType::XBoard},
      {"x\tboard", std::nullopt},
      {"V2Board-Xiao", PanelType::V2BoardXiao},
      {"  V2BOARD XIAO\n", PanelType::V2BoardXiao},
      {"v2board", PanelType::V2Board},
      {"Tessvar", PanelType::Tessvar},
      {"P-Panel", PanelType::PPanel},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(parse_panel_type(row.text), row.expected);
  }
}

TEST(ParsePanelType, ReadsBackEveryTextForm) {
  for (PanelType type : {PanelType::XBoard, PanelType::V2BoardXiao, PanelType::V2Board,
                         PanelType::Tessvar, PanelType::SSPanelMetron, PanelType::PPanel}) {
    SCOPED_TRACE(std::string(to_string(type)));
    // Every text form to_string produces must parse back to the same type.
    EXPECT_EQ(parse_panel_type(to_string(type)), type);
  }
  // The text forms differ from the variant names, for instance sspanel for SSPanelMetron.
  EXPECT_EQ(to_string(PanelType::SSPanelMetron), "sspanel");
  EXPECT_EQ(to_string(PanelType::V2BoardXiao), "v2board_xiao");
}

TEST(PanelTypeJson, AcceptsOnlyVariantNames) {
  EXPECT_EQ(panel_type_to_json(PanelType::SSPanelMetron), json::Value("SSPanelMetron"));
  EXPECT_EQ(panel_type_from_json(json::Value("V2Board")), PanelType::V2Board);
  // An object whose single key is the variant name is also accepted.
  auto tagged = json::parse(R"({"PPanel":null})");
  ASSERT_TRUE(tagged);
  EXPECT_EQ(panel_type_from_json(*tagged), PanelType::PPanel);

  // The lowercase text form is not a variant name, so reading it from JSON fails with a message
  // listing every variant.
  auto text_form = panel_type_from_json(json::Value("v2board"));
  ASSERT_FALSE(text_form);
  EXPECT_EQ(text_form.error().message,
            "unknown variant `v2board`, expected one of `XBoard`, `V2BoardXiao`, `V2Board`, "
            "`Tessvar`, `SSPanelMetron`, `PPanel`");
  // A number is rejected.
  EXPECT_FALSE(panel_type_from_json(json::Value(3)));
}

TEST(PanelSupports, FollowsTheCapabilityTable) {
  struct Row {
    PanelType type;
    std::vector<int> ids;
  };
  const Row rows[] = {
      {PanelType::XBoard, {0, 2, 4, 10, 11, 12, 13, 14, 15, 16}},
      {PanelType::V2BoardXiao, {0, 2, 3, 4, 7, 9, 10, 11, 12, 13, 14, 15, 16}},
      {PanelType::V2Board, {0, 4, 11, 12, 13, 14, 15, 16}},
      {PanelType::Tessvar, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
      {PanelType::SSPanelMetron, {0, 3, 5, 11, 12, 13, 15}},
      {PanelType::PPanel, {0, 3, 11, 12, 13, 15}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(to_string(row.type)));
    std::vector<int> supported;
    // Scanning every uint8 id makes sure no id outside a row's list is supported.
    for (int id = 0; id < 256; ++id) {
      if (panel_supports(row.type, static_cast<std::uint8_t>(id))) supported.push_back(id);
    }
    EXPECT_EQ(supported, row.ids);
  }
  // The named constant agrees with the table: rates for V2Board but not for SSPanelMetron.
  EXPECT_FALSE(panel_supports(PanelType::SSPanelMetron, kCapabilityServerRates));
  EXPECT_TRUE(panel_supports(PanelType::V2Board, kCapabilityServerRates));
}

}  // namespace
}  // namespace quelt::panel
