#include "engine/engine_launch_record.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string_view>

#include "support/engine_stand_in.h"
#include "support/temp_dir.h"

namespace quelt::engine {
namespace {

using testing::TempDir;

TEST(EngineLaunchRecord, IsOneLineOfProcessAndPorts) {
  const EngineLaunchRecord record{
      .process = {.pid = 4242, .start_ticks = 987654}, .mixed_port = 2081, .api_port = 9093};
  EXPECT_EQ(engine_launch_record_text(record), "4242 987654 2081 9093\n");
  EXPECT_EQ(parse_engine_launch_record("4242 987654 2081 9093\n"), record);
  // Parsing rejects text without a final newline, a missing or extra field, a double space, port 0
  // or above 65535, a leading zero and pid 1.
  for (std::string_view text :
       {"4242 987654 2081 9093", "4242 987654 2081\n", "4242 987654 0 9093\n",
        "4242 987654 2081 65536\n", "4242 987654 02081 9093\n", "1 987654 2081 9093\n",
        "4242 987654 2081 9093 1\n", "4242 987654  9093\n"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_engine_launch_record(text), std::nullopt);
  }
}

TEST(EngineLaunchRecord, IsTrustedOnlyWhileItsProcessRunsForTheEngineFolder) {
  TempDir dir;
  // The owners of this run are taken before any engine is started.
  const RecordOwners owners = this_run_record_owners();
  auto engine = std::make_unique<testing::EngineStandIn>(dir.path());
  ASSERT_TRUE(engine->started());
  const auto record = observe_engine_launch(engine->pid(), 2081, 9093);
  ASSERT_TRUE(record.has_value());
  ASSERT_TRUE(write_engine_launch_record(dir.path(), *record));
  EXPECT_EQ(live_engine_launch(dir.path(), owners), record);

  // A process launched for another folder is no engine of ours: its record
  // goes, so that no stop ever signals it.
  testing::EngineStandIn elsewhere(dir / "other");
  ASSERT_TRUE(elsewhere.started());
  const auto other = observe_engine_launch(elsewhere.pid(), 2081, 9093);
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE(write_engine_launch_record(dir.path(), *other));
  // A process serving another folder fails the check, and the record is deleted.
  EXPECT_EQ(live_engine_launch(dir.path(), owners), std::nullopt);
  EXPECT_EQ(read_engine_launch_record(dir.path()), std::nullopt);

  // The same PID with another start time is another process.
  EngineLaunchRecord reused = *record;
  // The same pid with other start ticks counts as a different process.
  ++reused.process.start_ticks;
  ASSERT_TRUE(write_engine_launch_record(dir.path(), reused));
  EXPECT_EQ(live_engine_launch(dir.path(), owners), std::nullopt);
  EXPECT_EQ(read_engine_launch_record(dir.path()), std::nullopt);  // removed

  ASSERT_TRUE(write_engine_launch_record(dir.path(), *record));
  engine.reset();
  EXPECT_EQ(live_engine_launch(dir.path(), owners), std::nullopt);
  EXPECT_EQ(read_engine_launch_record(dir.path()), std::nullopt);
}

}  // namespace
}  // namespace quelt::engine
