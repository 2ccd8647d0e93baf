#include "engine/folder_engines.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <optional>

#include "platform/process.h"
#include "support/engine_stand_in.h"
#include "support/temp_dir.h"

namespace quelt::engine {
namespace {

// Three runs of one program file: the engine launched for the folder, the
// user's own service with a folder of its own, and the engine of a second
// copy of quelt (its own data directory). Only the first is signalled.
TEST(SignalFolderEngines, SignalsTheFoldersEngineAndNoOtherRunOfTheSameFile) {
  testing::TempDir dir;
  const std::filesystem::path program = dir / "bin" / "mihomo";
  std::filesystem::create_directories(program.parent_path());
  std::filesystem::copy_file("/bin/sh", program);
  testing::EngineStandIn ours(dir / ".quelt-cli" / "mihomo", {.shell = program});
  testing::EngineStandIn own_service(dir / "own-mihomo", {.shell = program});
  testing::EngineStandIn second_copy(dir / ".quelt-other" / "mihomo", {.shell = program});
  ASSERT_TRUE(ours.started() && own_service.started() && second_copy.started());

  signal_folder_engines(dir / ".quelt-cli" / "mihomo", SIGTERM);

  const std::optional<process::ExitStatus> ended = ours.wait_exit();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->signal(), SIGTERM);
  EXPECT_TRUE(own_service.running());
  EXPECT_TRUE(second_copy.running());
}

}  // namespace
}  // namespace quelt::engine
