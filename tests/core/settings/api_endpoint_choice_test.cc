/*
 * Tests choose_api_endpoint and probe_api_endpoints. The fixture builds a core on ManualClocks,
 * two local servers on different loopback addresses, and a log capture that is cleared after
 * setup. With one endpoint, or with a current one already set, nothing happens. Otherwise a fresh
 * cache record naming a listed endpoint is used, or every endpoint is probed with HEAD and the
 * fastest reachable one is chosen. Endpoints with recent failure marks are passed over unless all
 * are marked. The choice goes to api_endpoints.current and to an encrypted cache file with mode
 * 0600; if nothing answers, current stays empty and the old file stays.
 */
#include "core/settings/api_endpoint_choice.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "core/core_fixture.h"
#include "foundation/storage_crypto.h"
#include "platform/net.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace quelt {
namespace {

using namespace std::chrono_literals;

// Test clocks: the monotonic one stands still unless moved (so every probe
// measures 0 ms and ties go to the earlier endpoint), the wall clock reads a
// fixed Unix second.
struct ManualClocks {
  // This counter is shared with the clock lambda that install captures, so a test storing into it
  // moves the core's monotonic time.
  std::shared_ptr<std::atomic<std::int64_t>> monotonic_ms =
      std::make_shared<std::atomic<std::int64_t>>(0);
  // This is the wall second that cache ages are measured against, and the saved_at_secs written
  // with a new choice.
  static constexpr std::uint64_t kWallSecs = 1'800'000'000;

  void install(CoreOptions& options) const {
    options.engine_clocks.monotonic_now = [ms = monotonic_ms] {
      return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms->load()));
    };
    options.engine_clocks.wall_now = [] {
      return std::chrono::system_clock::time_point(std::chrono::seconds(kWallSecs));
    };
  }
};

class ApiEndpointChoice : public ::testing::Test {
 protected:
  ApiEndpointChoice() {
    core_ = env_.create([this](CoreOptions& options) { clocks_.install(options); });
    static_cast<void>(core_->endpoint_clock.now_ms());  // fixes the clock's base at 0
    // Clearing here leaves each test with only the log lines its own calls produce.
    logs_.clear();
  }

  void list(std::vector<std::string> endpoints) {
    lock_recover(core_->api_endpoints, "t")->endpoints = std::move(endpoints);
  }
  std::optional<std::string> current() { return lock_recover(core_->api_endpoints, "t")->current; }
  std::filesystem::path cache_file() const { return env_.data_dir() / kApiEndpointCacheFileName; }
  void write_cache(std::string_view url, std::uint64_t saved_at, bool plain = false) {
    // The record is encrypted unless plain is set, which checks that a plaintext record is
    // accepted too.
    const std::string record = fmt::format(R"({{"url":"{}","saved_at_secs":{}}})", url, saved_at);
    testing::write_text_file(cache_file(), plain ? record : encrypt_for_storage(record).value());
  }

  core_testing::TestCoreEnv env_;
  ManualClocks clocks_;
  CoreHandle core_;
  testing::HttpServer a_;
  testing::HttpServer b_{"127.0.0.2"};
  testing::LogCapture logs_;
};

TEST_F(ApiEndpointChoice, NothingToChooseWithOneEndpointOrACurrentOne) {
  // The first call has a single endpoint and the second already has a current one. Neither probes,
  // logs or writes a cache file.
  list({a_.url("/")});
  choose_api_endpoint(*core_);
  EXPECT_FALSE(current().has_value());
  list({a_.url("/"), b_.url("/")});
  lock_recover(core_->api_endpoints, "t")->current = b_.url("/");
  choose_api_endpoint(*core_);
  EXPECT_EQ(current(), b_.url("/"));
  EXPECT_TRUE(a_.requests().empty());
  EXPECT_TRUE(logs_.lines().empty());
  EXPECT_FALSE(std::filesystem::exists(cache_file()));
}

TEST_F(ApiEndpointChoice, AFreshCacheRecordNamingAListedEndpointIsUsed) {
  struct Row {
    std::uint64_t saved_at;
    bool plain;
    bool listed;
    bool used;
  };
  const std::uint64_t now = ManualClocks::kWallSecs;
  // 86399 s old counts as fresh and 86400 s as stale. A saved_at in the future still counts as
  // fresh. A plain record is read, and a URL missing from the list is ignored, so probing runs.
  for (const Row& row : {Row{now - 86399, false, true, true}, Row{now - 86400, false, true, false},
                         Row{now + 500, false, true, true}, Row{now, true, true, true},
                         Row{now, false, false, false}}) {
    SCOPED_TRACE(::testing::Message() << row.saved_at << " plain=" << row.plain);
    // current is reset for each row, since a set current stops choose_api_endpoint before it reads
    // the cache.
    lock_recover(core_->api_endpoints, "t")->current.reset();
    list({a_.url("/"), b_.url("/")});
    write_cache(row.listed ? b_.url("/") : "https://gone.test/", row.saved_at, row.plain);
    // a_'s request count before the call shows afterwards whether a probe went out.
    const std::size_t asked = a_.requests().size();
    choose_api_endpoint(*core_);
    if (row.used) {
      EXPECT_EQ(current(), b_.url("/"));
      EXPECT_EQ(a_.requests().size(), asked);
    } else {
      EXPECT_EQ(current(), a_.url("/"));  // both answer 404 in 0 ms: the earlier wins
      EXPECT_EQ(a_.requests().size(), asked + 1);
    }
  }
}

TEST_F(ApiEndpointChoice, ProbeOutcomes) {
  struct Row {
    testing::Answer answer;
    bool reachable;
  };
  // 200, 404, 405 and a redirect to an absolute URL count as reachable. A relative redirect and
  // 503 do not.
  const Row rows[] = {
      {testing::Answer::text(200, ""), true},
      {testing::Answer::text(404, ""), true},
      {testing::Answer::text(405, ""), true},
      {testing::Answer::redirect("http://elsewhere.test/", 301), true},
      {testing::Answer::redirect("/probe#top", 302), false},
      {testing::Answer::text(503, ""), false},
  };
  std::vector<std::unique_ptr<testing::HttpServer>> servers;
  std::vector<std::string> urls;
  for (const Row& row : rows) {
    servers.push_back(std::make_unique<testing::HttpServer>());
    servers.back()->answer("HEAD", "/probe", row.answer);
    urls.push_back(servers.back()->url("/probe"));
  }
  urls.push_back("http://127.0.0.1:1/");  // nothing listens
  // Accepts connections (the kernel does) but never answers: the 3 s limit.
  auto silent = net::Listener::bind(net::SocketAddress::loopback_v4(0), 8).value();
  urls.push_back(fmt::format("http://127.0.0.1:{}/", silent.local_address().port()));
  // The probe runs on the core's runtime with the real steady clock. It returns one optional
  // latency per URL, in list order.
  const auto latencies =
      core_->runtime()
          .block_on([&](std::stop_token stop) {
            return probe_api_endpoints(
                core_->runtime(), urls, [] { return std::chrono::steady_clock::now(); }, stop);
          })
          .value();
  ASSERT_EQ(latencies.size(), urls.size());
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_EQ(latencies[i].has_value(), rows[i].reachable) << i;
  }
  // A refused connection and a listener that never answers both give no latency.
  EXPECT_FALSE(latencies[std::size(rows)].has_value());
  EXPECT_FALSE(latencies.back().has_value());
  EXPECT_EQ(servers[0]->requests().at(0).method, "HEAD");
}

TEST_F(ApiEndpointChoice, FreshFailureMarksSendTheChoiceElsewhere) {
  struct Row {
    std::int64_t mark_age_ms;
    bool first_chosen;
  };
  // The mark for a_ is stamped at 0 ms and the clock is set to the mark's age. At 599999 ms the
  // mark still steers the choice to b_ and stays. At 600000 ms it has expired, so a_ wins on order
  // and the mark is removed.
  for (const Row& row : {Row{599999, false}, Row{600000, true}}) {
    SCOPED_TRACE(row.mark_age_ms);
    // Removing the file keeps the previous row's saved choice from being reused.
    std::filesystem::remove(cache_file());
    clocks_.monotonic_ms->store(row.mark_age_ms);
    {
      auto state = lock_recover(core_->api_endpoints, "t");
      state->endpoints = {a_.url("/"), b_.url("/")};
      state->current.reset();
      state->failures = {{a_.url("/"), 0}};
    }
    choose_api_endpoint(*core_);
    EXPECT_EQ(current(), row.first_chosen ? a_.url("/") : b_.url("/"));
    EXPECT_EQ(lock_recover(core_->api_endpoints, "t")->failures.contains(a_.url("/")),
              !row.first_chosen);
  }
}

TEST_F(ApiEndpointChoice, WhenEveryReachableEndpointIsMarkedTheFastestStillWins) {
  {
    auto state = lock_recover(core_->api_endpoints, "t");
    state->endpoints = {a_.url("/"), b_.url("/")};
    // With both endpoints marked, the marks are ignored, and a_ wins the 0 ms tie by list order.
    state->failures = {{a_.url("/"), 0}, {b_.url("/"), 0}};
  }
  choose_api_endpoint(*core_);
  EXPECT_EQ(current(), a_.url("/"));
  EXPECT_TRUE(logs_.contains("[ApiEndpoint] 全部端点近期均故障过，忽略标记按延迟选"));
}

TEST_F(ApiEndpointChoice, TheChoiceIsKeptEncryptedForTheOwnerOnly) {
  list({a_.url("/"), b_.url("/")});
  choose_api_endpoint(*core_);
  EXPECT_TRUE(logs_.contains("[ApiEndpoint] ✅ 选中 " + a_.url("/")));
  const std::string stored = testing::read_text_file(cache_file());
  // saved_at_secs is the fixed wall second.
  EXPECT_EQ(decrypt_for_storage(stored),
            R"({"url":")" + a_.url("/") + R"(","saved_at_secs":1800000000})");
  // A stored text not starting with '{' shows the file is not plain JSON.
  EXPECT_NE(stored.front(), '{');
  struct stat info {};
  ASSERT_EQ(::stat(cache_file().c_str(), &info), 0);
  // Only the owner's read and write bits are set.
  EXPECT_EQ(info.st_mode & 0777, 0600);
}

TEST_F(ApiEndpointChoice, WhenNothingAnswersTheOldCacheStays) {
  // A 503 and a relative redirect both count as unreachable. The stale record, saved at second 1,
  // forces the probe, and the file is left byte for byte.
  a_.answer("HEAD", "/", testing::Answer::text(503, ""));
  b_.answer("HEAD", "/", testing::Answer::redirect("/", 302));
  list({a_.url("/"), b_.url("/")});
  write_cache(a_.url("/"), 1);  // stale
  const std::string before = testing::read_text_file(cache_file());
  choose_api_endpoint(*core_);
  EXPECT_FALSE(current().has_value());
  EXPECT_EQ(testing::read_text_file(cache_file()), before);
  EXPECT_TRUE(logs_.contains(
      "[ApiEndpoint] ⚠️ 全部端点探测失败，交由请求期轮换逐个尝试"));
}

TEST_F(ApiEndpointChoice, ACallFromARuntimeTaskOnlyLogs) {
  list({a_.url("/"), b_.url("/")});
  // Called from a runtime task, the choice only writes a debug line. It sends no probe and leaves
  // current empty.
  auto task = core_->runtime().spawn([this](std::stop_token) { choose_api_endpoint(*core_); });
  ASSERT_TRUE(task.join().has_value());
  EXPECT_FALSE(current().has_value());
  EXPECT_TRUE(a_.requests().empty());
  EXPECT_EQ(logs_.lines(),
            std::vector<std::string>{"DEBUG proxy_ffi::quelt_core::api_endpoint: [ApiEndpoint] "
                                     "处于异步上下文，跳过启动探测（轮换仍生效）"});
}

}  // namespace
}  // namespace quelt
