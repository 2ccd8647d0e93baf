#include "cli/commands/login_summary.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quelt::cli {
namespace {

TEST(LoginSummary, NamesTheLoginAndTheCachedNodes) {
  struct Row {
    const char* name;
    std::optional<std::string> session;
    std::optional<std::string> nodes;
    std::string text;
  };
  const Row rows[] = {
      {"not logged in", std::nullopt, "[1]", "  ⚠️  尚未登录，请选择 [1] 登录\n"},
      {"logged in with cached nodes", "{}", R"([{"name":"a"},{"name":"b"}])",
       "  已登录\n  已缓存 2 个节点\n"},
      {"logged in, no node cache", "{}", std::nullopt, "  已登录\n"},
      {"logged in, a damaged node cache", "{}", "[{", "  已登录\n"},
      {"logged in, a cache that is no array", "{}", "{}", "  已登录\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CliConfig config;
    config.session_json = row.session;
    config.nodes_json = row.nodes;
    EXPECT_EQ(login_summary_text(config), row.text);
  }
}

}  // namespace
}  // namespace quelt::cli
