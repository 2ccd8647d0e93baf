/*
 * Checks when engine_spawn_options lowers the engine's log level to Warning. This happens when the
 * engine runs detached with QUELT_DETACH set to 1, or with TUN while the effective uid is not
 * root, unless QUELT_ENGINE_LOG_LEVEL names the user's own level. Each row gets a fresh core with
 * a fixed effective uid and its own environment.
 */
#include "core/lifecycle/engine_spawn_options.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/core_fixture.h"
#include "support/env_guard.h"

namespace quelt {
namespace {

using testing::EnvGuard;

TEST(EngineSpawnOptions, UnwatchedEnginesLogAtWarningUnlessTheUserChose) {
  struct Case {
    std::string name;
    std::optional<std::string_view> log_level_env;
    std::optional<std::string_view> detach_env;
    bool tun;
    uid_t euid;
    config::EngineLogLevel expected;
  };
  using config::EngineLogLevel;
  const std::vector<Case> cases = {
      {"attached, no TUN", std::nullopt, std::nullopt, false, 1000, EngineLogLevel::Debug},
      {"detached", std::nullopt, "1", false, 0, EngineLogLevel::Warning},
      {"\"true\" is not detached", std::nullopt, "true", false, 1000, EngineLogLevel::Debug},
      {"TUN through sudo", std::nullopt, std::nullopt, true, 1000, EngineLogLevel::Warning},
      {"TUN as root", std::nullopt, std::nullopt, true, 0, EngineLogLevel::Debug},
      {"user's level wins", "debug", "1", true, 1000, EngineLogLevel::Debug},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    core_testing::TestCoreEnv env;
    const CoreHandle core =
        env.create([&](CoreOptions& options) { options.effective_uid = [&] { return row.euid; }; });
    ASSERT_NE(core, nullptr);
    EnvGuard level("QUELT_ENGINE_LOG_LEVEL", row.log_level_env);
    EnvGuard detach("QUELT_DETACH", row.detach_env);
    config::GenerateOptions options;
    options.log_level = EngineLogLevel::Debug;
    options.tun_pref = row.tun;
    engine_spawn_options(*core, options, engine::EngineType::Mihomo);
    EXPECT_EQ(options.log_level, row.expected);
    // The engines folder is created only when no log level variable is set.
    EXPECT_EQ(std::filesystem::is_directory(env.data_dir() / "engines"), !row.log_level_env);
  }
}

}  // namespace
}  // namespace quelt
