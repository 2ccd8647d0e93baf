/*
 * Tests build StandardNode lists with ss or tuic and pass them with GenerateOptions to
 * Generator::generate, which runs generate_mihomo_config with the fixture's host_ and reads the
 * YAML back. They then query the returned Value with names_of and group. The remote rule state is
 * process-wide, so the fixture resets it on both sides of each test. dir_ gives each test its own
 * directory for files such as a route table or engine data.
 */
#pragma once
// The generator test fixture: nodes and exits to feed the generator, and a
// fixture that generates and reads the document back.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "config/mihomo_generator.h"
#include "foundation/named_lock.h"
#include "foundation/process_slots.h"
#include "platform/yaml.h"
#include "rules/remote_rule_state.h"
#include "support/temp_dir.h"

namespace quelt::config::testing_support {

using node::StandardNode;

inline constexpr std::string_view kKey32 = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
// Tests look for this exact text to check that the key reaches the document and stays out of the
// logs.
inline constexpr std::string_view kPrivateKey = "BAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

// Every node gets the same id and port 443; only name, server and protocol vary.
inline StandardNode node_of(std::string name, node::Protocol protocol,
                            std::string server = "s.example") {
  StandardNode node;
  node.id = "id";
  node.name = std::move(name);
  node.server = std::move(server);
  node.port = 443;
  node.protocol = std::move(protocol);
  return node;
}

// Uses cipher aes-128-gcm; passing an empty password gives a node the generator refuses, which
// several tests rely on.
inline StandardNode ss(std::string name, std::string password = "pw") {
  return node_of(std::move(name), node::Shadowsocks{"aes-128-gcm", std::move(password)});
}
inline StandardNode tuic(std::string name) {
  return node_of(std::move(name), node::TUIC{"u-1", "pw", {}, {}, {}, {}});
}

// The exit is enabled, on port 2408, with one local address and the two key constants above;
// server may be a name or an IP address.
inline exits::CustomExit wireguard_exit(std::string server = "wg.example") {
  exits::CustomExit exit;
  exit.exit_type = exits::CustomExitType::WireGuard;
  exit.enabled = true;
  exit.server = std::move(server);
  exit.port = 2408;
  exit.private_key = std::string(kPrivateKey);
  exit.peer_public_key = std::string(kKey32);
  exit.local_address = std::vector<std::string>{"172.16.0.2/32"};
  return exit;
}

// Every test starts from an empty remote snapshot with remote rules enabled
// and without a default route, so that documents do not depend on the host.
class Generator : public ::testing::Test {
 protected:
  void SetUp() override {
    rules::set_remote_rule_snapshot({}, rules::RemoteRuleMode::Merge);
    // Empties the set held in the remote-rule-disabled slot, taken through its named lock, so no
    // remote rule starts out disabled.
    lock_recover(remote_rule_disabled_slot(), kRemoteRuleDisabledLockName)->clear();
  }
  // Resetting after each test as well keeps this state from reaching tests outside the fixture.
  void TearDown() override { SetUp(); }

  // On a generation or read-back failure it records a test failure, with the error text when there
  // is one, and returns an empty Value.
  json::Value generate(const std::vector<StandardNode>& nodes, const GenerateOptions& options) {
    auto yaml = generate_mihomo_config(nodes, options, host_);
    EXPECT_TRUE(yaml.has_value()) << (yaml ? "" : yaml.error().text());
    if (!yaml) return {};
    auto doc = yaml::read(*yaml);
    EXPECT_TRUE(doc.has_value());
    return doc ? *doc : json::Value();
  }

  // This route table path does not exist, so the host gives no interface;
  // InterfaceFromDefaultRoute points it at a file in dir_ instead.
  GeneratorHost host_{"/nonexistent/route"};
  testing::TempDir dir_;
};

inline std::vector<std::string> names_of(const json::Value& list) {
  std::vector<std::string> names;
  // An item without a "name" gives an empty string.
  for (const json::Value& item : list) names.push_back(item.value("name", ""));
  return names;
}

// Searches "proxy-groups" by "name". On a miss it records a failure and returns a static empty
// Value, so the caller still gets a valid reference to compare.
inline const json::Value& group(const json::Value& doc, std::string_view name) {
  for (const json::Value& g : doc["proxy-groups"]) {
    if (g["name"] == name) return g;
  }
  static const json::Value kNone;
  ADD_FAILURE() << "no group " << name;
  return kNone;
}

}  // namespace quelt::config::testing_support
