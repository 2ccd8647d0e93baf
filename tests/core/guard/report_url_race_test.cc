/*
 * Tests select_fastest_url, which sends a HEAD probe to every candidate URL at once and returns
 * the first one to answer with any status, exactly as written. With a single URL, or none, it
 * returns without probing. When every probe fails, or the deadline passes, it falls back to the
 * first URL and logs one warning.
 */
#include "core/guard/report_url_race.h"

#include <gtest/gtest.h>

#include <chrono>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime.h"
#include "support/dead_port.h"
#include "support/http_server.h"
#include "support/log_capture.h"

namespace quelt {
namespace {

using std::chrono::milliseconds;
using testing::Answer;

// A deadline far beyond any test's run, so a quick return proves the race did not wait for it.
constexpr milliseconds kLongDeadline = std::chrono::seconds(60);

// A server whose HEAD answer for `path` comes only after `delay`.
void answer_late(testing::HttpServer& server, const std::string& path, milliseconds delay,
                 int status = 200) {
  server.handle("HEAD", path, [delay, status](const testing::RecordedRequest&) {
    std::this_thread::sleep_for(delay);
    return Answer::text(status, "");
  });
}

// A server whose HEAD answer for `path` waits until `gate` opens.
void answer_when_open(testing::HttpServer& server, const std::string& path,
                      std::shared_ptr<std::latch> gate) {
  server.handle("HEAD", path, [gate](const testing::RecordedRequest&) {
    // The handler stays blocked until the test counts the latch down, so this server cannot answer
    // first.
    gate->wait();
    return Answer::text(200, "");
  });
}

class ReportUrlRace : public ::testing::Test {
 protected:
  std::string race(const std::vector<std::string>& urls, milliseconds deadline = kLongDeadline) {
    return select_fastest_url(runtime_, urls, deadline);
  }
  // A URL on a port of its own that refuses connections.
  std::string refused_url() {
    // Each refused URL keeps its DeadPort in refused_, so that the port stays refused for the
    // whole test.
    return "http://127.0.0.1:" + std::to_string(refused_.emplace_back().port()) + "/hb";
  }
  std::vector<testing::DeadPort> refused_;
  runtime::Runtime runtime_;
  testing::HttpServer first_;
  testing::HttpServer second_;
};

TEST_F(ReportUrlRace, OneUrlIsTakenWithoutAProbe) {
  EXPECT_EQ(race({first_.url("/hb")}), first_.url("/hb"));
  EXPECT_EQ(race({}), "");
  EXPECT_TRUE(first_.requests().empty());
}

TEST_F(ReportUrlRace, TheFirstToAnswerWinsWhateverItsStatus) {
  // The first answers only once the race is decided.
  auto decided = std::make_shared<std::latch>(1);
  answer_when_open(first_, "/hb/", decided);
  second_.answer("HEAD", "/hb/", Answer::text(503, ""));
  // The second server's 503 arrives while the first is held, so the second wins.
  EXPECT_EQ(race({first_.url("/hb"), second_.url("/hb")}), second_.url("/hb"));
  // Releases the first server's held handler so that it can finish.
  decided->count_down();

  second_.answer("HEAD", "/hb/", Answer::text(404, ""));
  EXPECT_EQ(race({refused_url(), second_.url("/hb")}), second_.url("/hb"));
}

TEST_F(ReportUrlRace, ProbesWithOneTrailingSlashAndReturnsTheUrlAsWritten) {
  second_.answer("HEAD", "/p/", Answer::text(200, ""));
  // "/p//" is probed as "/p/" with its slashes cut to one, yet the result keeps both.
  EXPECT_EQ(race({refused_url(), second_.url("/p//")}), second_.url("/p//"));
  ASSERT_EQ(second_.requests().size(), 1u);
  EXPECT_EQ(second_.requests()[0].method, "HEAD");
  EXPECT_EQ(second_.requests()[0].path, "/p/");
}

TEST_F(ReportUrlRace, AllRefusedFallsBackToTheFirstAtOnce) {
  testing::LogCapture logs;
  const std::string first = refused_url();
  // The long deadline is never waited for: the race ends when every probe did.
  EXPECT_EQ(race({first, refused_url()}, kLongDeadline), first);
  EXPECT_EQ(logs.find("[AppManage] ⚠️ 所有 URL 均超时，回退到首个").size(), 1u);
}

TEST_F(ReportUrlRace, SilenceFallsBackToTheFirstAtTheDeadline) {
  answer_late(first_, "/hb/", milliseconds(1500));
  answer_late(second_, "/hb/", milliseconds(1500));
  testing::LogCapture logs;
  // Both servers answer only after 1.5 s, so the 100 ms deadline decides the race and only one
  // app_manage line is logged.
  EXPECT_EQ(race({first_.url("/hb"), second_.url("/hb")}, milliseconds(100)), first_.url("/hb"));
  EXPECT_EQ(logs.lines_of("proxy_ffi::quelt_core::app_manage").size(), 1u);
}

}  // namespace
}  // namespace quelt
