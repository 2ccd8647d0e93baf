/*
 * Checks that reach_recorded_engine sets the process-wide API port hint to the given port and
 * loads the controller secret stored in the engine's data folder for that port. Port zero leaves
 * the hint as it was. Each test restores the default hint, because the hint is shared by every
 * test in the process.
 */
#include "cli/engine/recorded_engine.h"

#include <gtest/gtest.h>

#include <string>

#include "core/engine_entries.h"
#include "engine/api_port_hint.h"
#include "engine/controller_secret.h"
#include "support/temp_dir.h"

namespace quelt::cli {
namespace {

TEST(RecordedEngine, TheStoredPortAndTheEnginesSecretReachTheControlClient) {
  testing::TempDir data;
  // A port no other test of this process records a secret for.
  constexpr std::uint16_t kPort = 1;
  const std::string secret(64, 'a');
  const std::string dir = engine_data_dir(data.path().string(), node::EngineType::Mihomo);
  // The file records the same port 1 as kPort, so controller_secret_for(kPort) can find this
  // secret afterwards.
  testing::write_text_file(std::filesystem::path(dir) / "controller-secret.json",
                           R"({"api_port":1,"secret":")" + secret + "\"}");

  reach_recorded_engine(data.path().string(), node::EngineType::Mihomo, kPort);
  EXPECT_EQ(engine::api_port_hint(), kPort);
  EXPECT_EQ(engine::controller_secret_for(kPort), secret);
  // Without this reset, later tests in the process would see port 1 as the hint.
  engine::set_api_port_hint(engine::kDefaultApiPort);
}

TEST(RecordedEngine, PortZeroChangesNothing) {
  testing::TempDir data;
  engine::set_api_port_hint(4242);
  reach_recorded_engine(data.path().string(), node::EngineType::Mihomo, 0);
  EXPECT_EQ(engine::api_port_hint(), 4242);
  engine::set_api_port_hint(engine::kDefaultApiPort);
}

}  // namespace
}  // namespace quelt::cli
