/*
 * Checks the subscription call and its helpers. token_fingerprint gives a fixed-length digest of
 * the trimmed token. subscription_plan_name picks the plan name to record. The PanelSubscription
 * fixture serves /api/v1/user/getSubscribe from a local server for a V2Board session. It then
 * checks how panel_get_subscription merges the plan name into the core's cached user info, which
 * is a JSON text. It also checks when that record is left unchanged.
 */
#include "core/session/panel_subscription.h"

#include <gtest/gtest.h>

#include <string>

#include "core/core_fixture.h"
#include "core/quelt_core.h"
#include "core/session/session.h"
#include "support/http_server.h"
#include "support/log_capture.h"

namespace quelt {
namespace {

using testing::Answer;

TEST(TokenFingerprint, HashesTheTrimmedToken) {
  // Even the empty token has a fixed digest. Blanks around the token are trimmed before hashing.
  EXPECT_EQ(token_fingerprint(""), "af78ad69426d6717");
  EXPECT_EQ(token_fingerprint(" abc\t"), token_fingerprint("abc"));
  EXPECT_NE(token_fingerprint("abc"), token_fingerprint("abd"));
}

TEST(SubscriptionPlanName, AStatedNameWinsEvenWhenEmpty) {
  panel::PanelPlan plan;
  plan.name = "Plan";
  // A plan_name that is present wins over plan.name, even when it is empty. With neither one, the
  // result is nullopt rather than "".
  EXPECT_EQ(subscription_plan_name({.plan = plan, .plan_name = "Stated"}), "Stated");
  EXPECT_EQ(subscription_plan_name({.plan = plan, .plan_name = ""}), "");
  EXPECT_EQ(subscription_plan_name({.plan = plan}), "Plan");
  EXPECT_EQ(subscription_plan_name({}), std::nullopt);
}

class PanelSubscription : public ::testing::Test {
 protected:
  void SetUp() override {
    core_ = env_.create();
    ASSERT_TRUE(core_);
  }
  std::string session_json() const {
    return session_to_json(panel::Session{.token = "tok",
                                          .panel_url = panel_.url(""),
                                          .panel_type = panel::PanelType::V2Board});
  }
  void serve(std::string data) {
    panel_.answer("GET", "/api/v1/user/getSubscribe",
                  Answer::text(200, R"({"data":)" + data + "}"));
  }
  std::string cached() { return *lock_recover(core_->cached_user_info, "cached_user_info"); }

  core_testing::TestCoreEnv env_;
  testing::HttpServer panel_;
  CoreHandle core_;
};

TEST_F(PanelSubscription, ThePlanNameEntersTheAccountRecordSorted) {
  struct Row {
    std::string name;
    std::string cached;
    std::string data;
    std::string after;
  };
  // The record is parsed as a JSON object and plan_name is added; the object is written back with
  // its keys sorted. A record that is not JSON, or is null, is replaced by a new object. Without a
  // plan, or with an empty plan name, the cached text is left exactly as it was, unsorted order
  // included.
  const Row rows[] = {
      {"other members kept", R"({"token":"t","email":"e"})",
       R"({"subscribe_url":"https://s/x","token":"st","plan":{"name":"Pro"}})",
       R"({"email":"e","plan_name":"Pro","token":"t"})"},
      {"an empty record", "{}", R"({"plan":{"name":"Pro"}})", R"({"plan_name":"Pro"})"},
      {"no JSON", "garbage", R"({"plan":{"name":"Pro"}})", R"({"plan_name":"Pro"})"},
      {"null", "null", R"({"plan":{"name":"Pro"}})", R"({"plan_name":"Pro"})"},
      {"no plan", R"({"b":1,"a":2})", R"({"subscribe_url":"u"})", R"({"b":1,"a":2})"},
      {"an empty plan name", R"({"b":1})", R"({"plan":{"name":""}})", R"({"b":1})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    *lock_recover(core_->cached_user_info, "cached_user_info") = row.cached;
    serve(row.data);
    testing::LogCapture log;
    auto info = panel_get_subscription(*core_, session_json());
    ASSERT_TRUE(info) << to_string(info.error());
    EXPECT_TRUE(info->token_usable);
    EXPECT_EQ(cached(), row.after);
    // The success line is written only when the record changed. The rows where the cached text
    // stays the same write no line.
    EXPECT_EQ(log.contains("[Panel] 获取订阅成功, plan_name=Pro"), row.after != row.cached);
  }
}

TEST_F(PanelSubscription, FailuresLeaveTheRecordAlone) {
  *lock_recover(core_->cached_user_info, "cached_user_info") = R"({"a":1})";
  panel_.answer("GET", "/api/v1/user/getSubscribe", Answer::text(401, R"({"message":"x"})"));
  auto refused = panel_get_subscription(*core_, session_json());
  ASSERT_FALSE(refused);
  // A 401 answer maps to an error in the panel_auth_ family, and the cached record is kept.
  EXPECT_TRUE(refused.error().code.starts_with("panel_auth_")) << to_string(refused.error());

  auto broken = panel_get_subscription(*core_, "{");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().code, "config_session_parse_failed");
  // The broken session fails to parse before any request is sent. The single request seen is the
  // one from the 401 call.
  EXPECT_EQ(panel_.requests().size(), 1u);
  EXPECT_EQ(cached(), R"({"a":1})");
}

}  // namespace
}  // namespace quelt
