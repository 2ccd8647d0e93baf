/*
 * Tests regenerate_config. Before any start, it records the TUN choice in the session but fails
 * with engine_no_session. The session's nodes_json must be a node array. For a started core, the
 * new document keeps the running engine's Clash API port, its controller secret and its mixed
 * port.
 */
#include "core/lifecycle/config_regeneration.h"

#include <gtest/gtest.h>

#include <string>

#include "core/started_core.h"
#include "engine/controller_secret.h"

namespace quelt {
namespace {

class ConfigRegenerationTest : public core_testing::StartedCoreTest {};

TEST_F(ConfigRegenerationTest, BeforeAnyStartThereIsNoSessionButTheTunFlagIsSet) {
  const CoreHandle core = make_core();
  ASSERT_NE(core, nullptr);

  const auto document = regenerate_config(*core, true);

  ASSERT_FALSE(document.has_value());
  EXPECT_EQ(document.error(), CoreError::from_code("engine_no_session"));
  // The TUN flag is written even though regeneration fails.
  EXPECT_TRUE(lock_recover(core->session, "session")->tun_enabled);
}

TEST_F(ConfigRegenerationTest, OnlyANodeListIsAccepted) {
  const CoreHandle core = make_core();
  ASSERT_NE(core, nullptr);
  std::string single;
  // A single serialized node is an object, not a list, so it is rejected with
  // internal_serialize_failed.
  core_testing::ss_node("n1").serialize(single);
  lock_recover(core->session, "session")->nodes_json = single;

  const auto document = regenerate_config(*core, false);

  ASSERT_FALSE(document.has_value());
  EXPECT_EQ(document.error().code, "internal_serialize_failed");
}

TEST_F(ConfigRegenerationTest, KeepsTheRunningEnginesPortsAndSecret) {
  const CoreHandle core = started_core();
  ASSERT_NE(core, nullptr);
  const std::uint16_t api_port = session_api_port(*core);
  const std::uint16_t mixed_port = lock_recover(core->session, "session")->mixed_port;
  lock_recover(core->session, "session")->selected_node = "n2";

  const auto document = regenerate_config(*core, false);

  ASSERT_TRUE(document.has_value()) << to_string(document.error());
  const std::optional<std::string> secret = engine::controller_secret_for(api_port);
  ASSERT_TRUE(secret.has_value());
  // The secret must appear on the "secret:" line itself: the check cuts from that line's start to
  // the next newline.
  const std::size_t line = document->find("\nsecret: ");
  ASSERT_NE(line, std::string::npos) << *document;
  EXPECT_NE(document->substr(line, document->find('\n', line + 1) - line).find(*secret),
            std::string::npos);
  EXPECT_NE(document->find("external-controller: \"127.0.0.1:" + std::to_string(api_port) + "\""),
            std::string::npos);
  EXPECT_NE(document->find("mixed-port: " + std::to_string(mixed_port) + "\n"), std::string::npos);
}

}  // namespace
}  // namespace quelt
