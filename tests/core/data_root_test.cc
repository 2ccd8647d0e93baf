/*
 * Checks that resolve_data_root drops a trailing engine directory component (mihomo, sing-box or
 * xray), together with trailing or doubled slashes, and otherwise returns the path unchanged.
 */
#include "core/data_root.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quelt {
namespace {

TEST(ResolveDataRoot, StepsOutOfAnEngineDirectoryOnly) {
  struct Row {
    std::string path;
    std::string root;
  };
  // The component must match exactly and in case: "Mihomo" and "mihomo.d" stay. A bare "mihomo"
  // becomes empty. A path without an engine component keeps even its trailing slash.
  const std::vector<Row> rows = {
      {"/a/b/mihomo", "/a/b"},
      {"/a/b/mihomo/", "/a/b"},
      {"/a/b//sing-box//", "/a/b"},
      {"/a/b/xray", "/a/b"},
      {"/mihomo", "/"},
      {"mihomo", ""},
      {"rel/xray", "rel"},
      {"/a/b/Mihomo", "/a/b/Mihomo"},
      {"/a/b/mihomo.d", "/a/b/mihomo.d"},
      {"/a/b", "/a/b"},
      {"/a/b/", "/a/b/"},
      {"", ""},
      {"/", "/"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(resolve_data_root(row.path), row.root);
  }
}

}  // namespace
}  // namespace quelt
