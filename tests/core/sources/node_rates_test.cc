/*
 * Tests refresh_node_rates and read_node_rate_table against a local HTTP panel. The fixture
 * injects a monotonic clock through CoreOptions, so each test steps time by hand to probe the 10 s
 * refresh window. rate_requests counts only the calls to the rates endpoint, and cell reads the
 * core's in-memory table. Fetched rates are written encrypted to the sub_rates file, where a later
 * core on the same env reads them back. Separate cases cover a clear during the fetch, a panel
 * type without rates, the display switch, a failed request and an unparsable file.
 */
#include "core/sources/node_rates.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include "core/core_fixture.h"
#include "core/quelt_core.h"
#include "core/sources/node_rate_reset.h"
#include "foundation/storage_crypto.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace quelt {
namespace {

using testing::Answer;
using testing::HttpServer;

constexpr std::string_view kRatesPath = "/api/v1/user/server/fetch";
// The duplicate hk keeps its later 0.5 and the entry without a rate is dropped. The log reports
// servers=4 and with_rate=2, matching the two keys left in the table.
constexpr std::string_view kRatesBody =
    R"({"data":[{"name":"hk","rate":1},{"name":"jp","rate":2},{"name":"hk","rate":0.5},{"name":"x"}]})";

class NodeRatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core_ = env_.create([this](CoreOptions& options) {
      options.engine_clocks.monotonic_now = [this] { return now_.load(); };
    });
    ASSERT_TRUE(core_);
  }

  // V2Board is the default; passing SSPanelMetron gives a panel type for which no rates request is
  // made.
  panel::Session session(panel::PanelType type = panel::PanelType::V2Board) const {
    return {.token = "tok-rates", .panel_url = panel_.url(""), .panel_type = type};
  }

  std::size_t rate_requests() const {
    std::size_t n = 0;
    for (const auto& request : panel_.requests()) n += request.path == kRatesPath ? 1 : 0;
    return n;
  }

  std::optional<NodeRateTable> cell() {
    return *lock_recover(core_->panel_server_rates, "panel_server_rates");
  }

  // Read through the injected clock lambda each time the core asks for monotonic time, so
  // assigning it moves the core's clock. It starts one hour after the steady_clock epoch.
  std::atomic<std::chrono::steady_clock::time_point> now_{std::chrono::steady_clock::time_point{} +
                                                          std::chrono::hours(1)};
  HttpServer panel_;
  core_testing::TestCoreEnv env_;
  CoreHandle core_;
};

TEST_F(NodeRatesTest, OneRequestPerWindowAndTheFileOutlivesTheCore) {
  panel_.answer("GET", std::string(kRatesPath), Answer::text(200, std::string(kRatesBody)));
  testing::LogCapture log;
  refresh_node_rates(*core_, session());
  EXPECT_EQ(rate_requests(), 1u);
  const NodeRateTable expected = {{"hk", 0.5}, {"jp", 2.0}};
  EXPECT_EQ(cell(), expected);
  EXPECT_TRUE(log.contains("[倍率] 面板倍率表已刷新 servers=4 with_rate=2"));

  // 3 s and 9.999 s later: still inside the window; 10 s later: a new one.
  for (auto step : {std::chrono::milliseconds(3000), std::chrono::milliseconds(6999)}) {
    // 3000 ms plus 6999 ms puts the clock 9.999 s after the first fetch, still inside the window.
    now_ = now_.load() + step;
    refresh_node_rates(*core_, session());
    EXPECT_EQ(rate_requests(), 1u);
  }
  EXPECT_TRUE(log.contains("[倍率] 距上次刷新不足一个窗口，跳过面板请求 window_s=10"));
  // Exactly 10 s after the first fetch is outside the window, so a second request goes out.
  now_ = now_.load() + std::chrono::milliseconds(1);
  refresh_node_rates(*core_, session());
  EXPECT_EQ(rate_requests(), 2u);

  const std::string file = *sub_rates_path(core_->data_dir());
  // The table is stored as JSON under storage encryption, keys sorted by the map and 2.0 kept with
  // its decimal.
  EXPECT_EQ(decrypt_for_storage(testing::read_text_file(file)), R"({"hk":0.5,"jp":2.0})");
  // A second core from the same env starts without the table in memory and must load it from the
  // file.
  CoreHandle later_core = env_.create();
  ASSERT_TRUE(later_core);
  log.clear();
  EXPECT_EQ(read_node_rate_table(*later_core), expected);
  EXPECT_TRUE(log.contains("INFO proxy_ffi::quelt_core::rates: [倍率] 已读回落盘倍率表 entries=2"));
  // The session token must not appear in any log line.
  EXPECT_FALSE(log.contains("tok-rates"));
}

TEST_F(NodeRatesTest, AClearDuringTheFetchDiscardsItsAnswer) {
  // The handler clears the table while the request is still being answered, so the clear lands
  // between sending and receiving.
  panel_.handle("GET", std::string(kRatesPath), [this](const testing::RecordedRequest&) {
    clear_node_rates(*core_);
    return Answer::text(200, std::string(kRatesBody));
  });
  testing::LogCapture log;
  refresh_node_rates(*core_, session());
  EXPECT_EQ(rate_requests(), 1u);
  EXPECT_EQ(cell(), NodeRateTable{});
  // The fetch began at generation 0 and the clear raised it to 1. The answer is therefore dropped,
  // the table stays empty and no file is written.
  EXPECT_TRUE(log.contains("[倍率] 结果回来时表已被清过，丢弃本轮结果 fetched_at=0 current=1"));
  EXPECT_FALSE(std::filesystem::exists(*sub_rates_path(core_->data_dir())));
}

TEST_F(NodeRatesTest, APanelWithoutRatesClearsTheTableAndItsFile) {
  *lock_recover(core_->panel_server_rates, "panel_server_rates") = NodeRateTable{{"a", 2.0}};
  const std::string file = *sub_rates_path(core_->data_dir());
  testing::write_text_file(file, "x");
  // A panel type without rates empties the table and deletes its file without any request.
  refresh_node_rates(*core_, session(panel::PanelType::SSPanelMetron));
  EXPECT_EQ(cell(), NodeRateTable{});
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(rate_requests(), 0u);
}

TEST_F(NodeRatesTest, TheSwitchOffOrAFailedFetchKeepsTheTable) {
  *lock_recover(core_->panel_server_rates, "panel_server_rates") = NodeRateTable{{"a", 2.0}};
  *lock_recover(core_->cached_show_node_rate, "cached_show_node_rate") = false;
  // With the display switch off, the refresh makes no request and leaves the table alone.
  refresh_node_rates(*core_, session());
  EXPECT_EQ(rate_requests(), 0u);

  *lock_recover(core_->cached_show_node_rate, "cached_show_node_rate") = true;
  panel_.answer("GET", std::string(kRatesPath), Answer::text(500, "down"));
  refresh_node_rates(*core_, session());
  // A 500 keeps the previous table rather than emptying it.
  EXPECT_EQ(cell(), (NodeRateTable{{"a", 2.0}}));
  // The failed request still started a window.
  refresh_node_rates(*core_, session());
  EXPECT_EQ(rate_requests(), 1u);
}

TEST_F(NodeRatesTest, AnUnreadableFileIsAnEmptyTableThatStaysLoaded) {
  const std::string file = *sub_rates_path(core_->data_dir());
  testing::write_text_file(file, R"({"a":"fast"})");
  testing::LogCapture log;
  // A value that is not a number makes the whole file unparsable, and the result is an empty
  // table.
  EXPECT_EQ(read_node_rate_table(*core_), NodeRateTable{});
  EXPECT_TRUE(log.contains("[倍率] 落盘倍率表解析失败，按空表处理"));
  testing::write_text_file(file, R"({"a":1.5})");
  // The empty table counts as loaded, so the now-valid file is not read again.
  EXPECT_EQ(read_node_rate_table(*core_), NodeRateTable{});
}

}  // namespace
}  // namespace quelt
