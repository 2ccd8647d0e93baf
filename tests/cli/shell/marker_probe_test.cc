#include "cli/shell/marker_probe.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "engine/ownership/launch_record.h"
#include "engine_of_an_earlier_run.h"
#include "support/dead_port.h"
#include "support/engine_stand_in.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace quelt::cli {
namespace {

using testing::TempDir;

TEST(MarkerPort, ReadsTheMarkerContent) {
  struct Case {
    std::string text;
    std::uint16_t port;
  } const cases[] = {
      {"2080", 2080}, {" +2080\n", 2080},
      {"1", 1},       {"65535", 65535},
      {"0080", 80},   {"\u30002080\u00a0", 2080},  // U+3000 and U+00A0 are white space too
      {"", 0},        {"  \n", 0},
      {"0", 0},       {"abc", 0},
      {"-1", 0},      {"70000", 0},
      {"65536", 0},   {"99999999999999999999", 0},
      {"+", 0},       {"++2080", 0},
      {"20 80", 0},   {"2080x", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_marker_port(c.text.data(), c.text.size()), c.port);
  }
}

class MarkerProbeTest : public ::testing::Test {
 protected:
  void write_marker(const std::string& text) { testing::write_text_file(marker_, text); }
  MarkerProbe probe(uid_t uid = ::getuid()) { return probe_proxy_marker(dir_.path().c_str(), uid); }

  TempDir dir_;
  std::filesystem::path marker_ = dir_ / kProxyMarkerName;
  testing::HttpServer listener_;
};

TEST_F(MarkerProbeTest, LivePortIsReturnedAndTheMarkerKept) {
  const auto engine = record_stand_in_as_engine(dir_.path(), listener_.port());
  ASSERT_TRUE(engine);
  write_marker(" +" + std::to_string(listener_.port()) + "\n");
  EXPECT_EQ(probe().port, listener_.port());
  EXPECT_TRUE(std::filesystem::exists(marker_));
}

// Another program of this account on the port, such as another engine of
// the user's: the shells would send every request to it.
TEST_F(MarkerProbeTest, AListenerOfThisAccountThatIsNotTheRecordedEngineIsStale) {
  write_marker(std::to_string(listener_.port()));
  EXPECT_EQ(probe().port, 0);
  EXPECT_FALSE(std::filesystem::exists(marker_));
}

TEST_F(MarkerProbeTest, StaleOrInvalidMarkersAreRemoved) {
  const testing::DeadPort dead;
  const std::uint16_t dead_port = dead.port();
  for (const std::string& text :
       {std::to_string(dead_port), std::string("0"), std::string("abc"), std::string(""),
        std::string(kMaxMarkerBytes, ' ') + std::to_string(listener_.port())}) {
    SCOPED_TRACE(text);
    write_marker(text);
    const MarkerProbe result = probe();
    EXPECT_EQ(result.port, 0);
    EXPECT_EQ(result.remove_errno, 0);
    EXPECT_FALSE(std::filesystem::exists(marker_));
  }
}

// Seen from another account, this process's listener is a stranger's: it
// would see every request of a shell that exported the port.
TEST_F(MarkerProbeTest, AnotherAccountsListenerMakesTheMarkerStale) {
  write_marker(std::to_string(listener_.port()));
  const MarkerProbe result = probe(::getuid() + 1);
  EXPECT_EQ(result.port, 0);
  EXPECT_FALSE(std::filesystem::exists(marker_));
}

TEST_F(MarkerProbeTest, RootListenerCountsWhileOurRootEngineRuns) {
  if (::getuid() != 0) GTEST_SKIP() << "needs a listener owned by root";
  // A root stand-in holding this process's listener is our root engine of
  // the account kNobody.
  constexpr uid_t kNobody = 65534;
  const std::filesystem::path record = dir_ / "mihomo" / engine::kRootLaunchRecordFile;
  std::filesystem::create_directories(record.parent_path());
  testing::EngineStandIn engine(dir_ / "mihomo", {.held_port = listener_.port()});
  ASSERT_TRUE(engine.started());
  std::uint64_t start_ticks = 0;
  ASSERT_TRUE(engine::process_start_ticks(engine.pid(), &start_ticks));
  testing::write_text_file(record, fmt::format("{} {}\n", engine.pid(), start_ticks));
  ASSERT_EQ(::chown(record.c_str(), kNobody, kNobody), 0);

  write_marker(std::to_string(listener_.port()));
  EXPECT_EQ(probe(kNobody).port, listener_.port());

  std::filesystem::remove(record);
  EXPECT_EQ(probe(kNobody).port, 0);
  EXPECT_FALSE(std::filesystem::exists(marker_));
}

TEST_F(MarkerProbeTest, UnreadableMarkersAreLeftAlone) {
  EXPECT_EQ(probe().port, 0);  // missing: nothing created
  EXPECT_FALSE(std::filesystem::exists(marker_));

  write_marker(std::string("20\xff") + "80");  // not UTF-8
  EXPECT_EQ(probe().port, 0);
  EXPECT_TRUE(std::filesystem::exists(marker_));
  std::filesystem::remove(marker_);

  // A FIFO would block a plain read forever.
  ASSERT_EQ(::mkfifo(marker_.c_str(), 0600), 0);
  EXPECT_EQ(probe().port, 0);
  EXPECT_TRUE(std::filesystem::is_fifo(marker_));
}

}  // namespace
}  // namespace quelt::cli
