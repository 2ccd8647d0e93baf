#include "platform/url_resolve.h"

#include <gtest/gtest.h>

#include <string>

namespace quelt::url {
namespace {

TEST(ResolveUrl, ReadsReferencesAgainstTheBase) {
  struct Row {
    std::string base, reference, expected;
  };
  const Row rows[] = {
      {"https://p.example/a/b?x=1", "/login", "https://p.example/login"},
      {"https://p.example/a/b?x=1", "c", "https://p.example/a/c"},
      {"https://p.example/a/b", "../c?y=2#f", "https://p.example/c?y=2#f"},
      {"https://p.example/a/b", "//other.example/x", "https://other.example/x"},
      {"https://p.example/a", "HTTP://Other.Example:80/X", "http://other.example/X"},
      {"https://P.example:443/a", "?q", "https://p.example/a?q"},
      {"https://p.example/a?q#f", "", "https://p.example/a?q"},
      {"https://p.example/a?q", "#g", "https://p.example/a?q#g"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.base + " + " + row.reference);
    EXPECT_EQ(resolve_url(row.base, row.reference), row.expected);
  }
  EXPECT_EQ(resolve_url("https://p.example/a", "/b#frag", Fragment::Drop), "https://p.example/b");
  EXPECT_FALSE(resolve_url("not a url", "/x"));
}

TEST(NormalizeUrl, GivesOneFormForEqualUrls) {
  EXPECT_EQ(normalize_url("https://P.EXAMPLE:443/a/./b#x", Fragment::Drop),
            "https://p.example/a/b");
  EXPECT_EQ(normalize_url("http://h"), "http://h/");
  EXPECT_FALSE(normalize_url("h/x"));
}

}  // namespace
}  // namespace quelt::url
