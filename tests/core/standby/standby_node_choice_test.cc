/*
 * Checks three standby node helpers against table cases. wanted_test_names pulls display names out
 * of node JSON, holds_nodes decides whether a text counts as holding nodes, and
 * choose_standby_nodes picks one of the requested, session and last texts. Each parameterized
 * suite names its cases by their name field, so a failure shows the case.
 */
#include "core/standby/standby_node_choice.h"

#include <gtest/gtest.h>

namespace quelt {
namespace {

using Names = std::vector<std::string>;

// One row: the case name gtest shows, the raw text given to wanted_test_names, and the names it
// must return in order.
struct NamesCase {
  const char* name;
  const char* nodes_json;
  Names expected;
};

class WantedTestNamesTest : public ::testing::TestWithParam<NamesCase> {};

// From the FirstThreeNamed row: entries that are not objects, lack a name, have a non-string name
// or a blank one are skipped, names are trimmed (" B " gives "B"), and "D" is dropped once three
// are taken. A lone object reads as a one-entry list, while broken JSON or a scalar gives nothing.
TEST_P(WantedTestNamesTest, TakesAtMostThreeTrimmedNames) {
  EXPECT_EQ(wanted_test_names(GetParam().nodes_json), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WantedTestNamesTest,
    ::testing::Values(
        NamesCase{"List", R"([{"name":"A"},{"name":"B"}])", {"A", "B"}},
        NamesCase{"FirstThreeNamed",
                  R"([{"name":"A"},{"x":1},{"name":" "},{"name":7},"s",{"name":" B "},)"
                  R"({"name":"C"},{"name":"D"}])",
                  {"A", "B", "C"}},
        NamesCase{"SingleObject", R"({"name":" solo "})", {"solo"}},
        NamesCase{"ObjectWithoutName", R"({"server":"x"})", {}},
        NamesCase{"NotJson", "[{name", {}},
        NamesCase{"Scalar", "\"A\"", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HoldsNodes, BlankAndEmptyListHoldNone) {
  EXPECT_FALSE(holds_nodes(""));
  EXPECT_FALSE(holds_nodes(" \n\t"));
  EXPECT_FALSE(holds_nodes(" [] "));
  EXPECT_TRUE(holds_nodes("[ ]"));  // not parsed: only the exact "[]" is empty
  EXPECT_TRUE(holds_nodes(R"({"name":"A"})"));
}

struct ChoiceCase {
  const char* name;
  std::optional<std::string> requested;
  std::optional<std::string> session;
  std::optional<std::string> last;
  std::optional<std::string> expected;
};

class ChooseStandbyNodesTest : public ::testing::TestWithParam<ChoiceCase> {};

// Traced through the rows: a requested list wins and comes back with its leading blank. An empty
// or blank request falls to session, then to last. A requested single object is used only when
// neither session nor last holds nodes, so it loses to kSession.
TEST_P(ChooseStandbyNodesTest, FirstMatchWins) {
  const ChoiceCase& c = GetParam();
  EXPECT_EQ(choose_standby_nodes(c.requested, c.session, c.last), c.expected);
}

const std::string kList = R"( [{"name":"R"}])";
const std::string kObject = R"({"name":"R"})";
const std::string kSession = R"([{"name":"S"}])";
const std::string kLast = R"([{"name":"L"}])";

INSTANTIATE_TEST_SUITE_P(
    Cases, ChooseStandbyNodesTest,
    ::testing::Values(
        // Kept untrimmed.
        ChoiceCase{"RequestedList", kList, kSession, kLast, kList},
        ChoiceCase{"SessionBeforeLast", "[]", kSession, kLast, kSession},
        ChoiceCase{"LastWhenSessionEmpty", " ", "[]", kLast, kLast},
        ChoiceCase{"ObjectOnlyWithoutLists", kObject, std::nullopt, "[]", kObject},
        ChoiceCase{"ObjectLosesToSession", kObject, kSession, std::nullopt, kSession},
        ChoiceCase{"Nothing", "[]", std::nullopt, " ", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quelt
