// The main of every test program: GoogleTest's own, with one addition for
// programs that CTest runs as several shards.
#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// CTest runs a test program as several entries told apart by
// GTEST_TOTAL_SHARDS and GTEST_SHARD_INDEX, so that slow programs spread
// over the cores. GoogleTest has chosen this shard's tests before it sets up
// the environments; the variables go then, so that a test that runs this
// program again for one named test (a child scenario) does not shard that
// one-test run and find it belongs to another shard.
class ForgetShardVariables : public testing::Environment {
 public:
  void SetUp() override {
    ::unsetenv("GTEST_TOTAL_SHARDS");
    ::unsetenv("GTEST_SHARD_INDEX");
  }
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  testing::AddGlobalTestEnvironment(new ForgetShardVariables);
  return RUN_ALL_TESTS();
}
