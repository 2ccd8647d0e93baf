#include "node/engine_support.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "node/node_samples.h"
#include "platform/base64.h"

namespace quelt::node {
namespace {

TEST(EngineType, FromNameTrimsAndFoldsAsciiOnly) {
  struct Row {
    std::string name;
    std::optional<EngineType> kind;
  };
  const Row rows[] = {
      {" Sing-Box ", EngineType::SingBox},
      {"SINGBOX", EngineType::SingBox},
      {"singbox\n", EngineType::SingBox},
      {"Clash", EngineType::Mihomo},
      {"ClashMeta", EngineType::Mihomo},
      {"MIHOMO", EngineType::Mihomo},
      {"XRAY", EngineType::Xray},
      {"sing-box", EngineType::SingBox},
      {"Xray", EngineType::Xray},
      {"mihomo", EngineType::Mihomo},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"clash-meta", std::nullopt},
      {"clash.meta", std::nullopt},
      {"meta", std::nullopt},
      {"sing box", std::nullopt},
      {"v2ray", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(EngineType::from_name(row.name), row.kind);
  }
  EXPECT_EQ(EngineType(EngineType::SingBox).display_name(), "sing-box");
  EXPECT_EQ(EngineType(EngineType::Xray).display_name(), "Xray");
  EXPECT_EQ(EngineType(EngineType::Mihomo).display_name(), "mihomo");
}

TEST(EngineSupport, ProtocolMatrix) {
  struct Row {
    std::string name;
    bool sing_box;
    bool xray;
    bool mihomo;
  };
  const Row rows[] = {
      {"vmess", true, true, true},          {"vless", true, true, true},
      {"shadowsocks", true, true, true},    {"ssr", false, false, true},
      {"shadowsocksr", false, false, true}, {"trojan", true, true, true},
      {"hysteria2", true, false, true},     {"tuic", true, false, true},
      {"wireguard", true, true, true},      {"shadowtls", false, false, false},
      {"anytls", true, true, true},         {"socks5", true, false, true},
      {"VMess", true, false, true},         {"", true, false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(engine_supports_protocol(EngineType::SingBox, row.name), row.sing_box);
    EXPECT_EQ(engine_supports_protocol(EngineType::Xray, row.name), row.xray);
    EXPECT_EQ(engine_supports_protocol(EngineType::Mihomo, row.name), row.mihomo);
  }
}

TEST(EngineSupport, VlessEncryptionDecidesPerEngine) {
  const std::string k =
      base64::encode(std::string(32, 'k'), base64::Alphabet::UrlSafe, base64::Padding::Without);
  struct Row {
    std::optional<std::string> encryption;
    bool sing_box;
    bool xray;
    bool mihomo;
  };
  const Row rows[] = {
      {std::nullopt, true, true, true},
      {"", true, true, true},
      {"  ", true, true, true},
      {"NONE", true, true, true},
      {"None", true, true, true},
      {" mlkem768x25519plus.native.0rtt." + k + " ", false, true, true},
      // Padding after the key: only the ordinary form accepts it.
      {"mlkem768x25519plus.native.0rtt." + k + ".100-35-35", false, false, true},
      {"aes-128-gcm", false, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.encryption.value_or("<none>"));
    const StandardNode node = samples::node_of(VLESS{"u", std::nullopt, row.encryption, Tcp{}});
    EXPECT_EQ(node_supported_by_engine(EngineType::SingBox, node), row.sing_box);
    EXPECT_EQ(node_supported_by_engine(EngineType::Xray, node), row.xray);
    EXPECT_EQ(node_supported_by_engine(EngineType::Mihomo, node), row.mihomo);
  }

  const StandardNode shadowtls = samples::node_of(ShadowTLS{});
  const StandardNode ssr = samples::node_of(ShadowsocksR{});
  const StandardNode tuic = samples::node_of(TUIC{});
  EXPECT_FALSE(node_supported_by_engine(EngineType::Mihomo, shadowtls));
  EXPECT_FALSE(node_supported_by_engine(EngineType::SingBox, ssr));
  EXPECT_TRUE(node_supported_by_engine(EngineType::Mihomo, ssr));
  EXPECT_TRUE(node_supported_by_engine(EngineType::SingBox, tuic));
  EXPECT_FALSE(node_supported_by_engine(EngineType::Xray, tuic));
}

}  // namespace
}  // namespace quelt::node
