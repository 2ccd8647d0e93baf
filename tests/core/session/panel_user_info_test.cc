/*
 * Tests how a freshly fetched panel user record is merged into the cached JSON text, and how
 * panel_get_user_info serves that record. The table test gives merge_cached_user_info a cached
 * record, a session and new user info. It then checks the merged text and whether the
 * account-switch log line appeared. The fixture drives a core whose monotonic clock reads the now_
 * field, so tests step time by hand across the half-second burst window. A local HTTP server
 * answers the two V2Board endpoints the fetch calls.
 */
#include "core/session/panel_user_info.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/core_fixture.h"
#include "core/quelt_core.h"
#include "core/session/session.h"
#include "support/http_server.h"
#include "support/log_capture.h"

namespace quelt {
namespace {

using testing::Answer;

// The expected texts show the merge rules. Keys come out sorted, and the session's token and
// panel_url are added. An empty plan_name keeps the cached one, while a null value overwrites.
// Cached keys such as "x" survive while the account is the same. The "id" key of the new info does
// not appear in the result.
TEST(MergeCachedUserInfo, KeepsOneAccountsRecord) {
  struct Row {
    std::string name;
    std::string cached;
    std::string session;
    std::string user_info;
    std::string merged;
    bool switched;
  };
  // A row whose session is "{}" contributes no token or panel_url. Session text that is not JSON
  // adds nothing, but the merge still succeeds.
  const std::string session = R"({"token":"t","panel_url":"https://p","panel_type":"V2Board"})";
  // A different e-mail drops the cached record. So does a different uuid, when the cached e-mail
  // is empty or the e-mails match. Only these account-switch rows expect the log line.
  const Row rows[] = {
      {"into an empty text", "", session, R"({"email":"a@b.c","plan_name":"Pro","id":1})",
       R"({"email":"a@b.c","panel_url":"https://p","plan_name":"Pro","token":"t"})", false},
      {"an empty plan name keeps the cached one, a null expiry is copied",
       R"({"email":"a@b.c","plan_name":"Pro","expire_time":"2030-01-01T00:00:00Z","x":1})",
       session, R"({"email":"a@b.c","plan_name":"","expire_time":null,"balance":5})",
       R"({"balance":5,"email":"a@b.c","expire_time":null,"panel_url":"https://p",)"
       R"("plan_name":"Pro","token":"t","x":1})",
       false},
      {"another e-mail rebuilds", R"({"email":"a@b.c","plan_name":"Pro","x":1})", session,
       R"({"email":"z@b.c","uuid":"u2"})",
       R"({"email":"z@b.c","panel_url":"https://p","token":"t","uuid":"u2"})", true},
      {"an empty cached e-mail falls to the uuid", R"({"email":"","uuid":"u1","x":1})", "{}",
       R"({"email":"z@b.c","uuid":"u2"})", R"({"email":"z@b.c","uuid":"u2"})", true},
      {"the same e-mail, another uuid", R"({"email":"a@b.c","uuid":"u1","x":1})", "{}",
       R"({"email":"a@b.c","uuid":"u2"})", R"({"email":"a@b.c","uuid":"u2"})", true},
      {"a broken session adds nothing", "{}", "not json", R"({"uuid":""})", R"({"uuid":""})",
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh capture per row makes the switch-line check see only that row's logs.
    testing::LogCapture log;
    EXPECT_EQ(merge_cached_user_info(row.cached, row.session, row.user_info), row.merged);
    EXPECT_EQ(log.contains("[Panel] 检测到账号切换（email/uuid 变化），重置用户信息缓存"),
              row.switched);
  }
}

class PanelUserInfo : public ::testing::Test {
 protected:
  void SetUp() override {
    core_ = env_.create([this](CoreOptions& options) {
      // The burst cache reads time only through this clock, so its expiry depends solely on how
      // the test moves now_.
      options.engine_clocks.monotonic_now = [this] { return now_; };
    });
    ASSERT_TRUE(core_);
    // u=1 and d=2 against transfer_enable=10 become used_traffic 3 and remaining_traffic 7 in the
    // cached record below.
    panel_.answer("GET", "/api/v1/user/info",
                  Answer::text(200, R"({"data":{"email":"a@b.c","plan_id":2,"u":1,"d":2,)"
                                    R"("transfer_enable":10,"uuid":"u1"}})"));
    panel_.answer("GET", "/api/v1/user/getSubscribe",
                  Answer::text(200, R"({"data":{"plan":{"name":"Pro"}}})"));
  }
  std::string session_json(std::string token) const {
    // The session points at the local panel, with the token each test passes in.
    return session_to_json(panel::Session{.token = std::move(token),
                                          .panel_url = panel_.url(""),
                                          .panel_type = panel::PanelType::V2Board});
  }
  std::size_t info_requests() const {
    std::size_t count = 0;
    // Only user-info hits are counted, so the getSubscribe call made by each fetch does not change
    // the total.
    for (const auto& request : panel_.requests()) count += request.path == "/api/v1/user/info";
    return count;
  }

  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  core_testing::TestCoreEnv env_;
  testing::HttpServer panel_;
  CoreHandle core_;
};

TEST_F(PanelUserInfo, ABurstWithinHalfASecondCostsOneRequest) {
  testing::LogCapture fetch_log;
  auto first = panel_get_user_info(*core_, session_json("tok-SECRET"));
  // No log line of the fetch may contain the session token.
  for (const std::string& line : fetch_log.lines()) {
    EXPECT_EQ(line.find("tok-SECRET"), std::string::npos) << line;
  }
  ASSERT_TRUE(first) << to_string(first.error());
  EXPECT_NE(first->find(R"("email":"a@b.c","username":null,"plan_name":"Pro","plan_id":2)"),
            std::string::npos);
  // The cache keeps the merged record, token included, with zero balances and expire_time null
  // filled in.
  EXPECT_EQ(*lock_recover(core_->cached_user_info, "cached_user_info"),
            R"({"balance":0,"commission_balance":0,"email":"a@b.c","expire_time":null,)"
            R"("online_count":0,"panel_url":")" +
                panel_.url("") +
                R"(","plan_id":2,"plan_name":"Pro","remaining_traffic":7,"token":"tok-SECRET",)"
                R"("total_traffic":10,"used_traffic":3,"uuid":"u1"})");

  // 499 ms after the first fetch falls inside the burst window. The earlier result comes back
  // without parsing the session, and no second HTTP request is made.
  now_ += std::chrono::milliseconds(499);
  testing::LogCapture log;
  EXPECT_EQ(panel_get_user_info(*core_, "not even a session"), first);
  EXPECT_EQ(info_requests(), 1u);
  EXPECT_TRUE(log.contains("DEBUG proxy_ffi::quelt_core::panel: [Panel] 命中 burst cache,跳过 HTTP"));

  // At 500 ms the burst entry has expired, so the bad session text is parsed and rejected. A valid
  // session then costs a second user-info request.
  now_ += std::chrono::milliseconds(1);
  EXPECT_EQ(panel_get_user_info(*core_, "not even a session").error(),
            CoreError::from_code("config_session_parse_failed"));
  ASSERT_TRUE(panel_get_user_info(*core_, session_json("tok-2")));
  EXPECT_EQ(info_requests(), 2u);
}

TEST_F(PanelUserInfo, AFailureTouchesNeitherCell) {
  // A 401 from the panel becomes a panel_auth_* error. It leaves the cached record and the burst
  // cache as they were.
  panel_.answer("GET", "/api/v1/user/info", Answer::text(401, R"({"message":"expired"})"));
  *lock_recover(core_->cached_user_info, "cached_user_info") = R"({"email":"a@b.c"})";
  auto info = panel_get_user_info(*core_, session_json("tok-3"));
  ASSERT_FALSE(info);
  EXPECT_TRUE(info.error().code.starts_with("panel_auth_")) << to_string(info.error());
  EXPECT_EQ(*lock_recover(core_->cached_user_info, "cached_user_info"), R"({"email":"a@b.c"})");
  EXPECT_FALSE(lock_recover(core_->panel_user_info_burst_cache, "b")->has_value());
}

}  // namespace
}  // namespace quelt
