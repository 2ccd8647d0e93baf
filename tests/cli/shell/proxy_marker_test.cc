/*
 * Exercises the write, read and remove cycle of the .proxy-port marker in a data directory.
 * Reading checks that the recorded port is still served. A marker whose port belongs to a live
 * recorded engine reads back, while one pointing at a closed port is deleted and reads as empty.
 */
#include "cli/shell/proxy_marker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "engine_of_an_earlier_run.h"
#include "support/dead_port.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace quelt::cli {
namespace {

TEST(ProxyMarker, WriteReadRemove) {
  testing::TempDir data;
  testing::HttpServer listener;
  const auto engine = record_stand_in_as_engine(data.path(), listener.port());
  ASSERT_TRUE(engine);
  // The marker holds the bare decimal port with no line feed.
  ASSERT_TRUE(write_proxy_marker(data.path(), listener.port()).has_value());
  EXPECT_EQ(testing::read_text_file(data / ".proxy-port"), std::to_string(listener.port()));
  EXPECT_EQ(read_proxy_marker(data.path()), listener.port());

  remove_proxy_marker(data.path());
  EXPECT_FALSE(std::filesystem::exists(data / ".proxy-port"));
  // Removing a marker that is already gone is accepted silently.
  remove_proxy_marker(data.path());  // already gone: no complaint
  EXPECT_EQ(read_proxy_marker(data.path()), std::nullopt);
}

TEST(ProxyMarker, WriteReplacesAStaleMarker) {
  testing::TempDir data;
  // Existing content, even unparsable, is replaced whole rather than appended to.
  testing::write_text_file(data / ".proxy-port", "65000 and more");
  ASSERT_TRUE(write_proxy_marker(data.path(), 2080).has_value());
  EXPECT_EQ(testing::read_text_file(data / ".proxy-port"), "2080");
}

TEST(ProxyMarker, ReadRemovesADeadMarker) {
  testing::TempDir data;
  const testing::DeadPort dead;
  const std::uint16_t dead_port = dead.port();
  // Writing does not check the port; only reading does, and it deletes the marker when nothing
  // listens there.
  ASSERT_TRUE(write_proxy_marker(data.path(), dead_port).has_value());
  EXPECT_EQ(read_proxy_marker(data.path()), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(data / ".proxy-port"));
}

}  // namespace
}  // namespace quelt::cli
