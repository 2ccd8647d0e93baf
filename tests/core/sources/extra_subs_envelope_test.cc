/*
 * Tests how apply_extra_subs_and_rates rewrites a node envelope JSON string, and when
 * extra_subs_active reports extra sources as on. The fixture builds a test core per test and a
 * pair of fetch hooks. The operator source hook always fails. The user-entries hook returns
 * whatever user_report_ holds, so a test scripts the user download by assigning that field before
 * the call. set_user_store switches on the user subscription policy and writes the store file the
 * core reads. It locks a field of core_, so it must run after SetUp.
 */
#include "core/sources/extra_subs_envelope.h"

#include <gtest/gtest.h>

#include <string>

#include "core/core_fixture.h"
#include "core/quelt_core.h"
#include "core/sources/node_rates.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace quelt {
namespace {

class ExtraSubsEnvelopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core_ = env_.create();
    ASSERT_TRUE(core_);
  }
  void set_user_store(std::string_view json) {
    *lock_recover(core_->cached_user_sub_cfg, "cached_user_sub_cfg") =
        UserSubscriptionPolicy{.enabled = true};
    testing::write_text_file(env_.data_dir() / "b41f7c92ae05.d7a1", json);
  }

  core_testing::TestCoreEnv env_;
  CoreHandle core_;
  UserSubFetchReport user_report_;
  // The user_entries lambda captures this, so it reads user_report_ when it is called, not when
  // the fixture is built.
  ExtraSourceFetch fetch_{
      .operator_source = [](const ExtraSourceRequest&) -> std::expected<NodeList, std::string> {
        return std::unexpected(std::string("unexpected"));
      },
      .user_entries = [this](const std::vector<UserSubEntryFfi>&) { return user_report_; }};
};

// Only "hk" gets a rate. "JP" differs in case from "jp", so it gets none, and its own rate 9 is
// stripped. The bare element 3 passes through untouched. Output keys come out in sorted order.
TEST_F(ExtraSubsEnvelopeTest, RatesGoToNodesOfExactlyTheirName) {
  *lock_recover(core_->panel_server_rates, "panel_server_rates") =
      NodeRateTable{{"hk", 1.5}, {"jp", 2.0}};
  const std::string envelope =
      R"({"success":true,"nodes_json":"[{\"name\":\"hk\"},{\"name\":\"JP\",\"rate\":9},3]","node_count":3})";
  EXPECT_EQ(
      apply_extra_subs_and_rates(*core_, envelope, "", fetch_),
      R"({"node_count":3,"nodes_json":"[{\"name\":\"hk\",\"rate\":1.5},{\"name\":\"JP\"},3]","success":true})");
}

// With the replaceAll strategy and the user source yielding zero nodes, the main node "m" is
// discarded. The envelope becomes a failure carrying error_code sub_replace_all_empty, plus the
// failed names and counts taken from the report.
TEST_F(ExtraSubsEnvelopeTest, ReplaceModeWithoutUserNodesFailsTheEnvelope) {
  set_user_store(
      R"({"strategy":"replaceAll","entries":[{"id":"u","url":"https://u","name":"u","enabled":true}]})");
  user_report_ = {.fetched_counts = {{.id = "u", .count = 0}},
                  .failed_source_names = {"u"},
                  .attempted = 1,
                  .failed_sources = 1};
  EXPECT_TRUE(user_sub_replace_all(*core_));
  EXPECT_TRUE(extra_subs_active(*core_));
  const std::string out = apply_extra_subs_and_rates(
      *core_, R"({"success":true,"nodes_json":"[{\"name\":\"m\"}]","node_count":1})", "", fetch_);
  EXPECT_EQ(out, R"({"error":"","error_code":"sub_replace_all_empty","failed_source_names":["u"],)"
                 R"("failed_sources":1,"node_count":0,"nodes_json":"[]","replace_all":true,)"
                 R"("replace_all_empty":true,"success":false})");
}

TEST_F(ExtraSubsEnvelopeTest, ActiveNeedsAnEnabledSourceWithAUrl) {
  // A fresh core has no extra section. A source whose url is only whitespace still does not count;
  // adding one with a real URL does.
  EXPECT_FALSE(extra_subs_active(*core_));
  ExtraSubscriptionsConfig section;
  section.enabled = true;
  section.sources = {{.id = "a", .url = " "}};
  *lock_recover(core_->cached_extra_subs, "cached_extra_subs") = section;
  EXPECT_FALSE(extra_subs_active(*core_));
  section.sources.push_back({.id = "b", .url = "https://b"});
  *lock_recover(core_->cached_extra_subs, "cached_extra_subs") = section;
  EXPECT_TRUE(extra_subs_active(*core_));
}

}  // namespace
}  // namespace quelt
