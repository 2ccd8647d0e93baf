// Ctrl+C at the terminal of a demo run that is still setting its stage: once
// the run has ended, nothing it made is left in the temporary directory (its
// stage directory, the claim files of its ports).

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "support/temp_dir.h"

namespace quelt::demo {
namespace {

using namespace std::chrono_literals;

// Everything under `dir`.
std::vector<std::string> left_in(const std::filesystem::path& dir) {
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    left.push_back(std::filesystem::relative(entry.path(), dir).string());
  }
  return left;
}

// Waits until the demo has made its stage directory in `temp`; false when
// none appeared in time or the demo ended first.
bool stage_made(const std::filesystem::path& temp, process::Child& demo) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& entry : std::filesystem::directory_iterator(temp)) {
      if (entry.path().filename().string().starts_with("quelt-test-")) {
        return true;
      }
    }
    auto ended = demo.try_wait();
    if (!ended || *ended) return false;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

TEST(DemoInterrupt, AnInterruptWhileTheStageIsMadeLeavesNothingBehind) {
  enum class When { SeventyMsAfterStart, OnceTheStageDirectoryExists };
  for (const When when : {When::SeventyMsAfterStart, When::OnceTheStageDirectoryExists}) {
    SCOPED_TRACE(when == When::SeventyMsAfterStart ? "70 ms after the start"
                                                   : "once the stage directory exists");
    testing::TempDir temp;
    process::SpawnOptions options{.stdin_mode = process::Stdio::null(),
                                  .stdout_mode = process::Stdio::null(),
                                  .stderr_mode = process::Stdio::null(),
                                  .env_set = {{"TMPDIR", temp.path().string()}}};
    auto demo = process::spawn({DEMO_ROAD_PROGRAM}, options);
    ASSERT_TRUE(demo) << demo.error().message();

    if (when == When::SeventyMsAfterStart) {
      std::this_thread::sleep_for(70ms);
    } else {
      ASSERT_TRUE(stage_made(temp.path(), *demo)) << "the demo made no stage directory";
    }
    ASSERT_TRUE(demo->kill(SIGINT));
    auto ended = demo->wait_for(60s);

    ASSERT_TRUE(ended && *ended) << "the demo did not end";
    EXPECT_EQ(left_in(temp.path()), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace quelt::demo
