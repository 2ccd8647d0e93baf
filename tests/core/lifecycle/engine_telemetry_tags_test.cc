/*
 * Checks that set_engine_telemetry_tags writes engine tags, port extras and a single started
 * breadcrumb into the telemetry scope. It also checks that mark_engine_stopped flips
 * engine.running and adds a stopped breadcrumb. Tags are strings, so booleans appear as "true" and
 * "false", while ports stay numbers in extras.
 */
#include "core/lifecycle/engine_telemetry_tags.h"

#include <gtest/gtest.h>

#include "support/telemetry_recorder.h"

namespace quelt {
namespace {

TEST(EngineTelemetryTags, AStartTagsTheEngineAndAStopMarksItDown) {
  testing::TelemetryRecorder telemetry;
  telemetry.start();
  set_engine_telemetry_tags(telemetry.guard(), {.type = "mihomo",
                                                .version = "v1.19.2",
                                                .mode = "rule",
                                                .tun = false,
                                                .mixed_port = 2080,
                                                .api_port = 9091});
  json::Value event = telemetry.scope_snapshot();
  EXPECT_EQ(event["tags"]["engine.running"], "true");
  EXPECT_EQ(event["tags"]["engine.type"], "mihomo");
  EXPECT_EQ(event["tags"]["engine.version"], "v1.19.2");
  EXPECT_EQ(event["tags"]["engine.mode"], "rule");
  EXPECT_EQ(event["tags"]["engine.tun_enabled"], "false");
  EXPECT_EQ(event["extra"]["engine.mixed_port"], 2080);
  EXPECT_EQ(event["extra"]["engine.api_port"], 9091);
  const json::Value crumbs = event["breadcrumbs"]["values"];
  ASSERT_EQ(crumbs.size(), 1u);
  EXPECT_EQ(crumbs[0]["category"], "engine");
  // The message joins type, mode, tun and both ports in this fixed order.
  EXPECT_EQ(crumbs[0]["message"], "started type=mihomo mode=rule tun=false mixed=2080 api=9091");

  mark_engine_stopped(telemetry.guard());
  event = telemetry.scope_snapshot();
  EXPECT_EQ(event["tags"]["engine.running"], "false");
  EXPECT_EQ(event["breadcrumbs"]["values"].back()["message"], "stopped");
}

TEST(EngineTelemetryTags, EmptyVersionAndModeLeaveTheirTagsAlone) {
  testing::TelemetryRecorder telemetry;
  telemetry.start();
  // Version and mode left empty write no tag at all rather than an empty one, while tun still gets
  // its tag.
  set_engine_telemetry_tags(telemetry.guard(), {.type = "mihomo", .tun = true});
  const json::Value event = telemetry.scope_snapshot();
  EXPECT_FALSE(event["tags"].contains("engine.version"));
  EXPECT_FALSE(event["tags"].contains("engine.mode"));
  EXPECT_EQ(event["tags"]["engine.tun_enabled"], "true");
}

}  // namespace
}  // namespace quelt
