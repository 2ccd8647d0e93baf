/*
 * Checks node_json_supported_by_engine, which decides from a node's JSON whether a given engine
 * can run it. Each row states the expected answer for the sing-box, Xray and mihomo engines. Every
 * row is also checked with no engine given, which always answers true. Together the tests show
 * that only an object whose protocol object has a non-empty string type is ever judged. The type
 * is matched without regard to letter case, and VLESS nodes are further judged by their encryption
 * value.
 */
#include "core/health/node_json_supported_by_engine.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/base64.h"
#include "platform/json.h"

namespace quelt {
namespace {

using node::EngineType;

// Holds one node's JSON text and the expected answer for each of the three engines.
struct Row {
  std::string node;  // JSON text
  bool sing_box;
  bool xray;
  bool mihomo;
};

// A row whose text fails to parse stops that row's checks at the assertion.
void expect_rows(std::initializer_list<Row> rows) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.node);
    auto value = json::parse(row.node);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(node_json_supported_by_engine(EngineType::SingBox, *value), row.sing_box);
    EXPECT_EQ(node_json_supported_by_engine(EngineType::Xray, *value), row.xray);
    EXPECT_EQ(node_json_supported_by_engine(EngineType::Mihomo, *value), row.mihomo);
    EXPECT_TRUE(node_json_supported_by_engine(std::nullopt, *value));
  }
}

// Anything other than a protocol object with a non-empty string type passes every engine. That
// covers non-objects, a top-level type, a protocol given as a string, a non-string or empty type,
// and no type key at all.
TEST(NodeJsonSupportedByEngine, WhatTheRulesCannotJudgeIsRunnable) {
  expect_rows({
      {R"([1,2])", true, true, true},
      {R"("shadowtls")", true, true, true},
      {R"({"name":"a","type":"shadowtls"})", true, true, true},
      {R"({"protocol":"shadowtls"})", true, true, true},
      {R"({"protocol":{"type":7}})", true, true, true},
      {R"({"protocol":{"type":""}})", true, true, true},
      {R"({"protocol":{"kind":"shadowtls"}})", true, true, true},
      // Key names match exactly.
      {R"({"Protocol":{"type":"shadowtls"}})", true, true, true},
  });
}

// shadowtls passes no engine in any letter case. ssr passes only mihomo, and socks5 passes all but
// Xray. An unknown type passes sing-box and mihomo but not Xray.
TEST(NodeJsonSupportedByEngine, ProtocolTypeIsLookedUpWithoutLetterCase) {
  expect_rows({
      {R"({"protocol":{"type":"shadowtls"}})", false, false, false},
      {R"({"protocol":{"type":"ShadowTLS"}})", false, false, false},
      {R"({"protocol":{"type":"ssr"}})", false, false, true},
      {R"({"protocol":{"type":"socks5"}})", true, false, true},
      {R"({"protocol":{"type":"VMess"}})", true, true, true},
      {R"({"protocol":{"type":"no-such-protocol"}})", true, false, true},
  });
}

TEST(NodeJsonSupportedByEngine, VlessEncryptionDecidesPerEngine) {
  // Thirty-two bytes in unpadded URL-safe base64 give a 43-character key.
  const std::string key =
      base64::encode(std::string(32, 'k'), base64::Alphabet::UrlSafe, base64::Padding::Without);
  // The encryption text is inserted as raw JSON, so callers pass quoted strings, null or numbers
  // exactly as they should appear.
  const auto vless = [](std::string type, std::string encryption) {
    return R"({"protocol":{"type":")" + type + R"(","encryption":)" + encryption + "}}";
  };
  // A missing, null, numeric or empty encryption, or "none" in any case and with spaces, passes
  // every engine. The mlkem form with a bare key and surrounding spaces fails only sing-box.
  // Adding a padding suffix after the key leaves only mihomo, and a plain cipher name passes none.
  expect_rows({
      {R"({"protocol":{"type":"vless"}})", true, true, true},
      {vless("vless", "null"), true, true, true},
      {vless("vless", "3"), true, true, true},
      {vless("vless", R"("")"), true, true, true},
      {vless("vless", R"(" NONE ")"), true, true, true},
      {vless("VLESS", R"("None")"), true, true, true},
      {vless("vless", "\" mlkem768x25519plus.native.0rtt." + key + " \""), false, true, true},
      // Padding after the key: only the ordinary form (mihomo) accepts it.
      {vless("VLESS", "\"mlkem768x25519plus.native.0rtt." + key + ".100-35-35\""), false, false,
       true},
      {vless("vless", R"("aes-128-gcm")"), false, false, false},
      // The encryption rule is only for VLESS.
      {vless("vmess", R"("aes-128-gcm")"), true, true, true},
  });
}

}  // namespace
}  // namespace quelt
