/*
 * Pins the shape of the error code table: how many codes each family has, which codes take
 * parameters, and which carry a non-plain routing class. Lookups must match the whole code. Rows
 * absent from the expectation maps must have zero params and the Plain class, so adding or
 * changing a row requires updating these tests.
 */
#include "foundation/error_codes.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

namespace quelt {
namespace {

// The family is the text before the first underscore. With no underscore, find gives npos and
// substr keeps the whole code.
std::string family_of(std::string_view code) { return std::string(code.substr(0, code.find('_'))); }

// The family counts add up to 164 (61+9+15+36+22+2+7+12). Matching both the map and the total also
// proves that no code has a prefix outside these eight families.
TEST(ErrorCodes, FamiliesHoldTheirCounts) {
  std::map<std::string, int> counts;
  for (const ErrorCodeInfo& row : kErrorCodes) ++counts[family_of(row.code)];
  const std::map<std::string, int> expected = {
      {"panel", 61},  {"net", 9}, {"sub", 15},     {"engine", 36},
      {"config", 22}, {"log", 2}, {"internal", 7}, {"msg", 12},
  };
  EXPECT_EQ(counts, expected);
  EXPECT_EQ(kErrorCodes.size(), 164u);
}

// Sixteen codes take parameters and every other row must declare zero.
TEST(ErrorCodes, ParameterCountsAreZeroExceptTheseRows) {
  const std::map<std::string_view, int> with_params = {
      {"panel_plan_not_found", 1},
      {"net_http_status", 1},
      {"sub_limit_reached", 1},
      {"sub_source_fetch_failed", 1},
      {"engine_node_not_found", 1},
      {"engine_reload_failed", 2},
      {"engine_process_died", 1},
      {"engine_start_retries_exhausted", 1},
      {"engine_tun_admin_required", 1},
      {"engine_tun_exited", 1},
      {"engine_rule_type_unsupported", 1},
      {"engine_url_parse_failed", 1},
      {"engine_unknown_type", 1},
      {"config_panel_type_unknown", 1},
      {"config_remote_fallback_http", 1},
      {"config_protocol_unsupported", 1},
  };
  for (const ErrorCodeInfo& row : kErrorCodes) {
    SCOPED_TRACE(row.code);
    const auto it = with_params.find(row.code);
    EXPECT_EQ(row.param_count, it == with_params.end() ? 0 : it->second);
  }
  // Without this loop, a listed code missing from the table would never be checked by the loop
  // above.
  for (const auto& [code, count] : with_params) EXPECT_NE(find_error_code(code), nullptr) << code;
}

// Any code not listed must be ErrorClass::Plain.
TEST(ErrorCodes, RoutingClassesArePlainExceptTheseRows) {
  const std::map<std::string_view, ErrorClass> classed = {
      {"net_timeout", ErrorClass::NetworkFailure},
      {"net_unreachable", ErrorClass::NetworkFailure},
      {"net_dns_failed", ErrorClass::NetworkFailure},
      {"net_send_failed", ErrorClass::NetworkFailure},
      {"net_too_many_redirects", ErrorClass::NetworkFailure},
      {"net_redirect_loop", ErrorClass::NetworkFailure},
      {"net_error", ErrorClass::NetworkFailure},
      {"net_http_status", ErrorClass::NetworkFailure},
      {"engine_asn_db_failed", ErrorClass::NetworkFailure},
      {"engine_geo_data_failed", ErrorClass::NetworkFailure},
      {"net_cdn_blocked", ErrorClass::CdnInterception},
      {"panel_auth_rejected", ErrorClass::AuthRejected},
  };
  for (const ErrorCodeInfo& row : kErrorCodes) {
    SCOPED_TRACE(row.code);
    const auto it = classed.find(row.code);
    EXPECT_EQ(row.error_class, it == classed.end() ? ErrorClass::Plain : it->second);
  }
  // Pins the numeric values of two classes, so reordering the enumeration fails here.
  EXPECT_EQ(std::to_underlying(ErrorClass::CdnInterception), 2);
  EXPECT_EQ(std::to_underlying(ErrorClass::AuthRejected), 3);
}

// A prefix, an extension or an empty string finds nothing, so matching is exact on the whole code.
TEST(ErrorCodes, LookupComparesTheWholeCode) {
  EXPECT_EQ(error_class_of("net_cdn_blocked"), ErrorClass::CdnInterception);
  EXPECT_EQ(error_class_of("panel_login_failed"), ErrorClass::Plain);
  EXPECT_EQ(error_class_of("net_cdn"), std::nullopt);
  EXPECT_EQ(error_class_of("net_cdn_blocked_x"), std::nullopt);
  EXPECT_EQ(error_class_of(""), std::nullopt);
  ASSERT_NE(find_error_code("engine_reload_failed"), nullptr);
  EXPECT_EQ(find_error_code("engine_reload_failed")->param_count, 2);
}

}  // namespace
}  // namespace quelt
