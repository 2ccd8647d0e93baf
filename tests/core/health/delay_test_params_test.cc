/*
 * Checks how the core turns its cached delay-test settings into probe parameters, how it
 * normalises a probe URL, how standby-engine user claims are counted and how a measured delay is
 * reduced. The fixture writes settings into the core's cached_delay_test cell and then reads the
 * parameters back from the same core, so each case sees only what it wrote. A log capture counts
 * the plain-http probe warning.
 */
#include "core/health/delay_test_params.h"

#include <gtest/gtest.h>

#include <string>

#include "core/core_fixture.h"
#include "core/health/standby_user.h"
#include "core/quelt_core.h"
#include "support/log_capture.h"

namespace quelt {
namespace {

constexpr std::string_view kPlainProbeWarning = "[测速] 探测点是明文 http";

class DelayTestParamsTest : public ::testing::Test {
 protected:
  // Assigns the whole settings value under the cell's lock before reading, so fields a case leaves
  // unset take their defaults instead of keeping a previous case's values.
  DelayTestParams params_with(const DelayTestSettings& settings) {
    *lock_recover(core_->cached_delay_test, "cached_delay_test") = settings;
    return delay_test_params(*core_);
  }
  std::size_t plain_probe_warnings() const { return logs_.find(kPlainProbeWarning).size(); }

  core_testing::TestCoreEnv env_;
  CoreHandle core_ = env_.create();
  testing::LogCapture logs_;
};

TEST_F(DelayTestParamsTest, FixedLimitsWithTheSettingsUrlReductionAndMethod) {
  DelayTestSettings settings;
  settings.test_url = "https://probe.example/204";
  settings.delay_reduction_percent = 150;  // copied; capped where applied
  settings.method = DelayTestMethod::Ping;
  const DelayTestParams params = params_with(settings);
  EXPECT_EQ(params.test_url, "https://probe.example/204");
  EXPECT_EQ(params.reduction_percent, 150u);
  EXPECT_EQ(params.method_type, DelayTestMethod::Ping);
  // Retry pause, timeout, concurrency and retry count come out as fixed numbers whatever the
  // settings hold, and api_port reads 0 for this fresh core.
  EXPECT_EQ(params.retry_pause_ms, 200u);
  EXPECT_EQ(params.timeout_ms, 6000u);
  EXPECT_EQ(params.concurrency, 10u);
  EXPECT_EQ(params.retry_attempts, 2u);
  EXPECT_EQ(params.api_port, 0);

  // An empty URL falls back to kDefaultDelayTestUrl, and an unset reduction reads as 0.
  settings.test_url.clear();
  settings.delay_reduction_percent.reset();
  const DelayTestParams defaulted = params_with(settings);
  EXPECT_EQ(defaulted.test_url, kDefaultDelayTestUrl);
  EXPECT_EQ(defaulted.reduction_percent, 0u);
}

TEST_F(DelayTestParamsTest, ProbeUrlNormalisation) {
  struct Row {
    std::string url;
    std::string expected;
  };
  // Only a plain-http spelling of the gstatic generate_204 probe, matched ignoring case and
  // surrounding whitespace, is swapped for kDefaultDelayTestUrl. Whitespace-only text, padded
  // https and other schemes come back byte for byte, and none of these warns.
  const Row rows[] = {
      {"HTTP://WWW.GSTATIC.COM/GENERATE_204", std::string(kDefaultDelayTestUrl)},
      {"  http://www.gstatic.com/generate_204\t", std::string(kDefaultDelayTestUrl)},
      {"   ", "   "},
      {"https://Probe.example/x ", "https://Probe.example/x "},
      {"socks5://probe.example", "socks5://probe.example"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    EXPECT_EQ(normalize_delay_test_url(*core_, row.url), row.expected);
  }
  EXPECT_EQ(plain_probe_warnings(), 0u);
}

TEST_F(DelayTestParamsTest, OtherPlainHttpProbesPassUnchangedWithOneWarningPerProcess) {
  EXPECT_EQ(normalize_delay_test_url(*core_, "  HTTP://probe.example/a"),
            "  HTTP://probe.example/a");
  EXPECT_EQ(normalize_delay_test_url(*core_, "http://other.example/b"), "http://other.example/b");
  // Two different plain-http probes are both returned untouched, leading spaces and upper-case
  // scheme included, yet only one warning appears, so the warning is not repeated per call.
  EXPECT_EQ(plain_probe_warnings(), 1u);
}

TEST(StandbyUserRegistrationTest, HeldClaimsCountOnceEachAndMovesReleaseOnce) {
  CoreStatics statics;
  // Starting one below the 32-bit maximum, the first claim takes busy to 0xFFFFFFFF and the second
  // leaves it there instead of wrapping to 0.
  statics.standby_state.lock_plain()->busy = 0xFFFFFFFFu - 1;
  {
    StandbyUserRegistration first = register_standby_user(statics);
    StandbyUserRegistration second = register_standby_user(statics);
    EXPECT_EQ(statics.standby_state.lock_plain()->busy, 0xFFFFFFFFu);  // saturates
    // Three registrations leave the scope but only two claims were made. The moved-from one
    // releases nothing, so busy drops by two to 0xFFFFFFFD.
    StandbyUserRegistration moved = std::move(first);
  }
  EXPECT_EQ(statics.standby_state.lock_plain()->busy, 0xFFFFFFFFu - 2);

  // With the standby marked active, a claim that is taken and then dropped returns busy to 0 and
  // records last_use.
  statics.standby_state.lock_plain()->busy = 0;
  statics.standby_state.lock_plain()->active = true;
  { StandbyUserRegistration claim = register_standby_user(statics); }
  auto standby = statics.standby_state.lock_plain();
  EXPECT_EQ(standby->busy, 0u);
  EXPECT_TRUE(standby->last_use.has_value());
}

TEST(DelayReduction, CutsHalfUpCapsAtAHundredPercentAndNeverReachesZero) {
  struct Row {
    std::uint32_t delay;
    std::uint32_t percent;
    std::uint32_t expected;
  };
  // A percent of 0 returns the delay as it is, even 0. Apart from the 4294967295 row, which comes
  // back unchanged, the percent is capped at 100, the cut is delay × percent / 100 rounded half
  // up, and the result is at least 1. Example: 4294967294 at 1% cuts 42949672.94, which rounds to
  // 42949673 and leaves 4252017621.
  const Row rows[] = {
      {200, 20, 160},
      {1, 50, 1},
      {0, 30, 1},
      {150, 150, 1},
      {900, 150, 1},
      {150, 0, 150},
      {0, 0, 0},
      {4294967295u, 20, 4294967295u},
      {4294967294u, 1, 4252017621u},  // no overflow on the way
      {7, 50, 3},                     // 3.5 rounds up to a cut of 4
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.delay) + "@" + std::to_string(row.percent));
    EXPECT_EQ(reduce_delay_ms(row.delay, row.percent), row.expected);
  }
}

}  // namespace
}  // namespace quelt
