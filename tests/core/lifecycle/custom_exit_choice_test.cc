/*
 * resolve_selected_custom_exit returns the selected entry of the session's custom exit list only
 * when the switch is on and the index points at a valid entry; every other case yields nullopt.
 */
#include "core/lifecycle/custom_exit_choice.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quelt {
namespace {

// Two valid entries, then a third whose server is a number, so index 2 exists but does not parse.
constexpr std::string_view kExits =
    R"([{"exit_type":"Http","enabled":true,"name":"a","server":"1.1.1.1","port":8080},)"
    R"({"exit_type":"Socks","enabled":true,"name":"b","server":"2.2.2.2","port":1080},)"
    R"({"server":5}])";

TEST(ResolveSelectedCustomExit, TakesTheSelectedEntryWhenSwitchedOn) {
  struct Case {
    std::string name;
    std::string list;
    bool enabled;
    std::int32_t selected;
    std::optional<std::string> server;
  };
  // Index -1 means nothing selected, 3 is past the three entries, and input that is not a JSON
  // array gives nullopt.
  const std::vector<Case> cases = {
      {"second entry", std::string(kExits), true, 1, "2.2.2.2"},
      {"first entry", std::string(kExits), true, 0, "1.1.1.1"},
      {"switched off", std::string(kExits), false, 1, std::nullopt},
      {"nothing selected", std::string(kExits), true, -1, std::nullopt},
      {"past the end", std::string(kExits), true, 3, std::nullopt},
      {"invalid entry", std::string(kExits), true, 2, std::nullopt},
      {"not an array", R"({"server":"1.1.1.1"})", true, 0, std::nullopt},
      {"not JSON", "[", true, 0, std::nullopt},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    EngineSession session;
    session.custom_exits_json = row.list;
    session.custom_exit_enabled = row.enabled;
    session.custom_exit_selected = row.selected;
    const auto exit = resolve_selected_custom_exit(session);
    ASSERT_EQ(exit.has_value(), row.server.has_value());
    if (exit) {
      EXPECT_EQ(exit->server, *row.server);
    }
  }
}

}  // namespace
}  // namespace quelt
