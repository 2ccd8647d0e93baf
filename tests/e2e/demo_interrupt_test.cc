// Ctrl+C at the terminal of a demo run that is still setting its stage, or
// waiting for another run that holds the local ports: the run ends, and
// nothing it made is left in the temporary directory (its stage directory).

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "support/machine_claim.h"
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

// How far the demo has come by the first line that tells.
enum class Reached { WaitForAnotherRun, Stage, End };

Reached first_of_wait_or_stage(process::PipeReader& out) {
  while (true) {
    auto line = out.read_line();
    if (!line || !*line) return Reached::End;
    if (**line == "waiting for another run holding the local ports\n") {
      return Reached::WaitForAnotherRun;
    }
    if ((*line)->starts_with("[0/")) return Reached::Stage;
  }
}

TEST(DemoInterrupt, AnInterruptWhileTheStageIsMadeLeavesNothingBehind) {
  enum class When {
    SeventyMsAfterStart,
    OnceTheStageDirectoryExists,
    WhileAnotherRunHoldsThePorts
  };
  struct Case {
    When when;
    const char* name;
  };
  for (const Case& row :
       {Case{When::SeventyMsAfterStart, "70 ms after the start"},
        Case{When::OnceTheStageDirectoryExists, "once the stage directory exists"},
        Case{When::WhileAnotherRunHoldsThePorts, "while another run holds the ports"}}) {
    SCOPED_TRACE(row.name);
    const When when = row.when;
    // The other run: this process, unless another run holds the ports
    // already. Only the claim's own limit would end the demo's wait.
    std::optional<testing::NameHold> our_hold;
    if (when == When::WhileAnotherRunHoldsThePorts) {
      auto held = testing::NameHold::take("quelt-e2e-standby-ports");
      if (held) our_hold.emplace(std::move(*held));
    }
    testing::TempDir temp;
    process::SpawnOptions options{.stdin_mode = process::Stdio::null(),
                                  .stdout_mode = process::Stdio::pipe(),
                                  .stderr_mode = process::Stdio::null(),
                                  .env_set = {{"TMPDIR", temp.path().string()}}};
    auto demo = process::spawn({DEMO_ROAD_PROGRAM}, options);
    ASSERT_TRUE(demo) << demo.error().message();
    auto out = demo->take_stdout();
    ASSERT_TRUE(out);

    if (when == When::SeventyMsAfterStart) {
      std::this_thread::sleep_for(70ms);
    } else if (when == When::OnceTheStageDirectoryExists) {
      ASSERT_TRUE(stage_made(temp.path(), *demo)) << "the demo made no stage directory";
    } else {
      const Reached reached = first_of_wait_or_stage(*out);
      ASSERT_NE(reached, Reached::End) << "the demo ended before it had its stage";
      // Past the wait only where another run let go first: the interrupt
      // then comes during the road's first step.
      if (our_hold) {
        EXPECT_EQ(reached, Reached::WaitForAnotherRun);
      }
    }
    ASSERT_TRUE(demo->kill(SIGINT));
    auto ended = demo->wait_for(60s);

    ASSERT_TRUE(ended && *ended) << "the demo did not end";
    EXPECT_EQ(left_in(temp.path()), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace quelt::demo
