/*
 * Tests the generator's input helpers: reading the engine log level from an environment value,
 * parsing and naming run modes, the GenerateOptions defaults with the effective_* fallbacks, and
 * ConfigError texts. Each table pairs an input with its expected result, and SCOPED_TRACE names
 * the row that fails.
 */
#include "config/generator_inputs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quelt::config {
namespace {

// Matching is exact and case-sensitive: "trace" maps to Debug. "INFO", " info", "warn" and a byte
// outside ASCII all fall back to Warning, as does an unset variable, passed as nullptr.
TEST(GeneratorInputs, EngineLogLevelMatchesTheVariableExactly) {
  struct Row {
    const char* value;
    EngineLogLevel level;
  };
  const std::vector<Row> rows = {
      {nullptr, EngineLogLevel::Warning}, {"trace", EngineLogLevel::Debug},
      {"debug", EngineLogLevel::Debug},   {"info", EngineLogLevel::Info},
      {"INFO", EngineLogLevel::Warning},  {" info", EngineLogLevel::Warning},
      {"warn", EngineLogLevel::Warning},  {"error", EngineLogLevel::Error},
      {"silent", EngineLogLevel::Silent}, {"\xff", EngineLogLevel::Warning},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value ? row.value : "(unset)");
    EXPECT_EQ(engine_log_level_from_env(row.value), row.level);
  }
  // Silent and Error are both written as "warning"; neither gets a text of its own.
  EXPECT_EQ(engine_log_level_text(EngineLogLevel::Silent), "warning");
  EXPECT_EQ(engine_log_level_text(EngineLogLevel::Error), "warning");
  EXPECT_EQ(engine_log_level_text(EngineLogLevel::Info), "info");
}

// Parsing trims whitespace, ignores case and accepts "_" or "-" between words. Some joined
// spellings such as "redirhost" and "fakeip" pass, but "fakeiptun" does not, and empty text gives
// nullopt.
TEST(GeneratorInputs, ParsesRunModes) {
  struct Row {
    std::string text;
    std::optional<RunMode> mode;
  };
  const std::vector<Row> rows = {
      {"  Fake_IP_Mix \t", RunMode::FakeIpMix},
      {"redirhost", RunMode::RedirHost},
      {"fakeip", RunMode::FakeIp},
      {"redir_host_tun", RunMode::RedirHostTun},
      {"fake-ip-tun", RunMode::FakeIpTun},
      {"REDIR-HOST-MIX", RunMode::RedirHostMix},
      {"fakeiptun", std::nullopt},
      {"", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(parse_run_mode(row.text), row.mode);
  }
  EXPECT_EQ(run_mode_text(RunMode::RedirHostMix), "redir-host-mix");
  EXPECT_EQ(warp_mode_text(WarpMode::WarpInWarp), "warp_in_warp");
  EXPECT_EQ(proxy_mode_text(ProxyMode::Global), "global");
}

// defaults() and a default-built GenerateOptions differ. defaults() sets mixed_port to 7893, while
// clearing mixed_port on a plain GenerateOptions makes effective_mixed_port fall back to 2080.
TEST(GeneratorInputs, DefaultsAndDerivedValues) {
  const GenerateOptions defaults = GenerateOptions::defaults();
  EXPECT_EQ(defaults.mixed_port, 7893);
  EXPECT_TRUE(defaults.block_ads && defaults.proxy_udp);
  EXPECT_FALSE(defaults.allow_lan || defaults.tun_pref || defaults.proxy_ipv6 || defaults.dns_ipv6);
  EXPECT_FALSE(defaults.api_port || defaults.run_mode || defaults.warp_mode || defaults.secret);
  EXPECT_EQ(defaults.fake_ip_range_v6, "fc00::/18");

  GenerateOptions options;
  options.mixed_port.reset();
  EXPECT_EQ(effective_mixed_port(options), 2080);
  // With nothing set, the API port falls back to 9091 and the warp mode to WarpOverProxy.
  EXPECT_EQ(effective_api_port(options), 9091);
  EXPECT_EQ(effective_warp_mode(options), WarpMode::WarpOverProxy);
  // TUN is on for a TUN run mode or when tun_pref is set. FakeIpTun turns it on, FakeIp alone does
  // not, and tun_pref turns it on even with FakeIp.
  EXPECT_FALSE(tun_enabled(options));
  options.run_mode = RunMode::FakeIpTun;
  EXPECT_TRUE(tun_enabled(options));
  options.run_mode = RunMode::FakeIp;
  EXPECT_FALSE(tun_enabled(options));
  options.tun_pref = true;
  EXPECT_TRUE(tun_enabled(options));
}

// Each kind's text is its label, then ": ", then the message.
TEST(GeneratorInputs, ConfigErrorTexts) {
  EXPECT_EQ(ConfigError::generation("x").text(), "Generation error: x");
  EXPECT_EQ((ConfigError{ConfigError::Kind::Validation, "y"}).text(), "Validation error: y");
  EXPECT_EQ(ConfigError::serialization("z").text(), "Serialization error: z");
}

}  // namespace
}  // namespace quelt::config
