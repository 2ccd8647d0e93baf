#include "engine/engine_launch_record.h"

#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <string_view>

#include "platform/process.h"
#include "support/temp_dir.h"

namespace quelt::engine {
namespace {

using testing::TempDir;

TEST(EngineLaunchRecord, IsOneLineOfProcessAndPorts) {
  const EngineLaunchRecord record{
      .process = {.pid = 4242, .start_ticks = 987654}, .mixed_port = 2081, .api_port = 9093};
  EXPECT_EQ(engine_launch_record_text(record), "4242 987654 2081 9093\n");
  EXPECT_EQ(parse_engine_launch_record("4242 987654 2081 9093\n"), record);
  for (std::string_view text :
       {"4242 987654 2081 9093", "4242 987654 2081\n", "4242 987654 0 9093\n",
        "4242 987654 2081 65536\n", "4242 987654 02081 9093\n", "1 987654 2081 9093\n",
        "4242 987654 2081 9093 1\n", "4242 987654  9093\n"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_engine_launch_record(text), std::nullopt);
  }
}

TEST(EngineLaunchRecord, IsTrustedOnlyWhileItsProcessRuns) {
  TempDir dir;
  const RecordOwners owners = this_run_record_owners();
  auto child = process::spawn({"/bin/sleep", "30"});
  ASSERT_TRUE(child.has_value());
  const auto record = observe_engine_launch(child->pid(), 2081, 9093);
  ASSERT_TRUE(record.has_value());
  ASSERT_TRUE(write_engine_launch_record(dir.path(), *record));
  EXPECT_EQ(live_engine_launch(dir.path(), owners), record);
  EXPECT_EQ(live_engine_launch(dir.path(), owners, "/bin/sleep"), record);

  // A process that does not run the engine binary is no engine of ours: its
  // record goes, so that no stop ever signals it.
  EXPECT_EQ(live_engine_launch(dir.path(), owners, "/usr/local/bin/mihomo"), std::nullopt);
  EXPECT_EQ(read_engine_launch_record(dir.path()), std::nullopt);
  ASSERT_TRUE(write_engine_launch_record(dir.path(), *record));

  // The same PID with another start time is another process.
  EngineLaunchRecord reused = *record;
  ++reused.process.start_ticks;
  ASSERT_TRUE(write_engine_launch_record(dir.path(), reused));
  EXPECT_EQ(live_engine_launch(dir.path(), owners), std::nullopt);
  EXPECT_EQ(read_engine_launch_record(dir.path()), std::nullopt);  // removed

  ASSERT_TRUE(write_engine_launch_record(dir.path(), *record));
  ASSERT_TRUE(child->kill(SIGKILL).has_value());
  ASSERT_TRUE(child->wait().has_value());
  EXPECT_EQ(live_engine_launch(dir.path(), owners), std::nullopt);
  EXPECT_EQ(read_engine_launch_record(dir.path()), std::nullopt);
}

}  // namespace
}  // namespace quelt::engine
