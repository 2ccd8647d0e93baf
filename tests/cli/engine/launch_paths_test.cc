/*
 * Checks the launch path helpers. program_name_of reduces argument zero to its last real path
 * component, with "quelt-cli" when nothing usable is left or the name does not fit. data_dir_of
 * joins a home with "." and that name. home_from_environment reads HOME.
 */
#include "cli/engine/launch_paths.h"

#include <gtest/gtest.h>

#include <string>

#include "support/env_guard.h"

namespace quelt::cli {
namespace {

// Copies the fixed-size output buffer into a std::string, so each case compares by value.
std::string program_name(const char* argv0) {
  char out[kPathCapacity];
  program_name_of(argv0, out);
  return out;
}

TEST(ProgramName, IsTheFileNameOfArgumentZero) {
  struct Case {
    const char* argv0;
    std::string name;
  } const cases[] = {
      {"quelt-cli", "quelt-cli"}, {"/usr/local/bin/quelt-cli", "quelt-cli"},
      {"./tools/qc", "qc"},       {"tools/qc/", "qc"},
      {"tools/qc/.", "qc"},       {"tools//qc", "qc"},
      {nullptr, "quelt-cli"},     {"", "quelt-cli"},
      {"/", "quelt-cli"},         {".", "quelt-cli"},
      {"tools/..", "quelt-cli"},  {"..", "quelt-cli"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv0 != nullptr ? c.argv0 : "(none)");
    EXPECT_EQ(program_name(c.argv0), c.name);
  }
}

TEST(ProgramName, TooLongFallsBackToTheDefault) {
  // A name of kPathCapacity characters cannot fit in a kPathCapacity buffer together with its
  // terminator, so the default name is used instead.
  const std::string long_name(kPathCapacity, 'q');
  EXPECT_EQ(program_name(long_name.c_str()), "quelt-cli");
}

TEST(DataDir, IsTheProgramNameUnderHome) {
  char out[kPathCapacity];
  ASSERT_TRUE(data_dir_of("/home/ana", "./tools/qc", out));
  EXPECT_STREQ(out, "/home/ana/.qc");
  ASSERT_TRUE(data_dir_of("", "quelt-cli", out));
  EXPECT_STREQ(out, "/.quelt-cli");

  const std::string long_home(kPathCapacity, 'h');
  // A home too long for the buffer makes the call fail and leaves `out` empty rather than holding
  // a cut-off path.
  EXPECT_FALSE(data_dir_of(long_home.c_str(), "quelt-cli", out));
  EXPECT_STREQ(out, "");
}

TEST(DataDir, HomeComesFromTheEnvironment) {
  {
    testing::EnvGuard home("HOME", std::nullopt);
    EXPECT_STREQ(home_from_environment(), "/root");
  }
  {
    // A HOME that holds the byte 0xff is rejected like an unset one and gives "/root".
    testing::EnvGuard home("HOME", "/home/\xff");
    EXPECT_STREQ(home_from_environment(), "/root");
  }
  {
    // An empty HOME is kept as it is, unlike an unset one; data_dir_of then yields "/.quelt-cli",
    // as checked above.
    testing::EnvGuard home("HOME", "");
    EXPECT_STREQ(home_from_environment(), "");
  }
  testing::EnvGuard home("HOME", "/home/ana");
  EXPECT_STREQ(home_from_environment(), "/home/ana");
}

}  // namespace
}  // namespace quelt::cli
