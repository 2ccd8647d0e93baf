/*
 * Checks account_limit_code, which reads account info JSON against a given time. It reports
 * sub_expired when expire_time is before that time, or else sub_traffic_exhausted when
 * used_traffic reaches a positive total_traffic. It reports nothing when expire_time is null and
 * traffic remains, when the total is zero, when a field has the wrong type, or when the input is
 * not a JSON object.
 */
#include "cli/commands/account_limit.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/time_text.h"

namespace quelt::cli {
namespace {

TEST(AccountLimitCode, NamesAnEndedPlanOrUsedUpTraffic) {
  struct Row {
    std::string info;
    std::optional<std::string_view> code;
  };
  const Row rows[] = {
      {R"({"expire_time":"2024-05-09T23:59:59Z","total_traffic":10,"used_traffic":1})",
       "sub_expired"},
      // An ended plan is the first thing to renew.
      {R"({"expire_time":"2024-05-09T23:59:59Z","total_traffic":10,"used_traffic":10})",
       "sub_expired"},
      {R"({"expire_time":"2024-05-10T00:00:01Z","total_traffic":10,"used_traffic":10})",
       "sub_traffic_exhausted"},
      {R"({"expire_time":null,"total_traffic":10,"used_traffic":12})", "sub_traffic_exhausted"},
      {R"({"expire_time":"2030-01-01T00:00:00Z","total_traffic":10,"used_traffic":9})",
       std::nullopt},
      // No allowance given: nothing to have used up.
      {R"({"expire_time":null,"total_traffic":0,"used_traffic":5})", std::nullopt},
      {R"({"expire_time":"yesterday","total_traffic":"10","used_traffic":10})", std::nullopt},
      {"[]", std::nullopt},
      {"not json", std::nullopt},
  };
  // The reference time sits between the first two rows' expiry, one second earlier, and the third
  // row's, one second later.
  const auto now = *time_text::parse_rfc3339("2024-05-10T00:00:00Z");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.info);
    EXPECT_EQ(account_limit_code(row.info, now), row.code);
  }
}

}  // namespace
}  // namespace quelt::cli
