// The main of every test program: GoogleTest's own, with two additions: a
// temporary directory of the program's own, and the shard variables
// forgotten once GoogleTest has read them.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <system_error>

#include "support/temp_dir.h"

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

// Test programs run side by side, and what the program under test keeps in
// TMPDIR (caches, locks) must not meet another program's. So each program
// works in a directory of its own inside the TMPDIR it was given, which goes
// at the end with whatever its tests and their children left there.
class OwnTemporaryDirectory {
 public:
  OwnTemporaryDirectory() {
    // Others may pass through (not list): tests run programs as another
    // account from directories they open to it inside this one.
    std::error_code ignored;
    std::filesystem::permissions(dir_.path(),
                                 std::filesystem::perms::owner_all |
                                     std::filesystem::perms::group_exec |
                                     std::filesystem::perms::others_exec,
                                 ignored);
    ::setenv("TMPDIR", dir_.path().c_str(), 1);
  }

 private:
  quelt::testing::TempDir dir_;
};

}  // namespace

int main(int argc, char** argv) {
  const OwnTemporaryDirectory temporary;
  testing::InitGoogleTest(&argc, argv);
  testing::AddGlobalTestEnvironment(new ForgetShardVariables);
  return RUN_ALL_TESTS();
}
