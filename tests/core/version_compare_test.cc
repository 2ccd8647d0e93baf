/*
 * Checks compare_versions on lenient version strings, in both argument orders.
 */
#include "core/version_compare.h"

#include <gtest/gtest.h>

#include <compare>
#include <string>
#include <vector>

namespace quelt {
namespace {

// From the rows: one leading v or V and surrounding whitespace are dropped, and missing parts
// count as 0. A "-rc1" suffix is ignored, but "7rc1" reads 0, so it ranks below "2.3.1". A leading
// plus is accepted, while empty or minus-signed parts read 0.
TEST(CompareVersions, ReadsPartsLeniently) {
  struct Row {
    std::string a;
    std::string b;
    std::strong_ordering expected;
  };
  const auto less = std::strong_ordering::less;
  const auto equal = std::strong_ordering::equal;
  const auto greater = std::strong_ordering::greater;
  const std::vector<Row> rows = {
      {"v2.3.7", "2.3.7", equal},
      {"2.3.10", "2.3.9", greater},
      {"2.4", "2.3.99", greater},
      {"2.3", "2.3.0", equal},
      {"2.3.7-rc1", "2.3.7", equal},
      {"2.3.7rc1", "2.3.1", less},
      {" V1.0\n", "1", equal},
      {"", "0", equal},
      {"1..2", "1.0.2", equal},
      {"1.-3.2", "1.0.2", equal},
      {"+2.+1", "2.1", equal},
      {"1.+", "1.0", equal},
      {"vv1", "0", equal},
      {"1.2.3", "1.2.3.1", less},
      // Parts compare as unsigned 64-bit numbers; one beyond reads 0.
      {"18446744073709551615", "18446744073709551614", greater},
      {"18446744073709551616", "0", equal},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.a + " vs " + row.b);
    EXPECT_EQ(compare_versions(row.a, row.b), row.expected);
    // The ordering is antisymmetric.
    EXPECT_EQ(compare_versions(row.b, row.a), 0 <=> row.expected);
  }
}

}  // namespace
}  // namespace quelt
