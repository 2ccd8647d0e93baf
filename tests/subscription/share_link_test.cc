/*
 * Tests the share-link entry point. has_known_scheme decides by prefix alone, and parse_share_link
 * sends each scheme to its protocol reader or refuses it with one warning. Warnings are caught
 * with LogCapture and compared as rendered lines, and nodes are compared without their random ids.
 */
#include "subscription/share_link.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "node_expect.h"
#include "support/log_capture.h"

namespace quelt::subscription {
namespace {

using testing::b64;
using testing::without_id;

TEST(HasKnownScheme, MatchesTheThirteenPrefixesCaseSensitively) {
  for (std::string_view line : {"ss://x", "ssr://x", "shadowsocks://x", "vmess://x", "vless://x",
                                "trojan://x", "hysteria2://x", "hy2://x", "tuic://x", "anytls://x",
                                "wireguard://x", "wg://x", "shadowtls://x", "ss://"}) {
    SCOPED_TRACE(line);
    EXPECT_TRUE(has_known_scheme(line));
  }
  for (std::string_view line :
       {"VMESS://x", "Vless://x", "ss:/x", "ss:", "hysteria://x", "socks5://x", " ss://x", ""}) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(has_known_scheme(line));
  }
}

TEST(ParseShareLink, DispatchesEachSchemeToItsReader) {
  struct Row {
    std::string line;
    std::string protocol;  // the node's protocol tag
  };
  // The vmess body is Base64 JSON, and the ssr body ends in a Base64 password; the ss scheme
  // reports the tag "shadowsocks".
  const std::vector<Row> rows = {
      {"vmess://" + b64(R"({"add":"v.example","id":"u"})"), "vmess"},
      {"ssr://" + b64("h.example:443:origin:rc4-md5:plain:" + b64("pw")), "ssr"},
      {"ss://" + b64("aes-256-gcm:pw") + "@h.example:8388", "shadowsocks"},
      {"vless://u@h.example:443", "vless"},
      {"trojan://pw@h.example:443", "trojan"},
      {"hysteria2://pw@h.example:443", "hysteria2"},
      {"anytls://pw@h.example:443", "anytls"},
      {"tuic://u:p@h.example:443", "tuic"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    const auto node = parse_share_link(row.line);
    ASSERT_TRUE(node.has_value());
    EXPECT_EQ(node::protocol_tag(node->protocol), row.protocol);
  }
}

TEST(ParseShareLink, ReadsLongShadowsocksAndShortHysteriaAsTheirTwins) {
  // without_id drops the random id, so nodes read from the long and short prefixes of the same
  // body compare equal.
  const std::string ss_rest = b64("aes-256-gcm:pw") + "@h.example:8388/?plugin=obfs-local#n";
  EXPECT_EQ(without_id(parse_share_link("shadowsocks://" + ss_rest)),
            without_id(parse_share_link("ss://" + ss_rest)));
  const std::string hy_rest = "pw@h.example:443?obfs=salamander&up=10";
  const auto short_form = without_id(parse_share_link("hy2://" + hy_rest));
  ASSERT_TRUE(short_form.has_value());
  EXPECT_EQ(short_form, without_id(parse_share_link("hysteria2://" + hy_rest)));
}

TEST(ParseShareLink, RefusesUnsupportedAndUnknownSchemesWithAWarning) {
  struct Row {
    std::string line;
    std::string log;
  };
  const std::vector<Row> rows = {
      {"wireguard://key@h:51820",
       "WARN proxy_subscription::parser: [parser] 暂不支持 WireGuard URI，请改用 Clash YAML / "
       "sing-box JSON 订阅源"},
      {"wg://key@h:51820",
       "WARN proxy_subscription::parser: [parser] 暂不支持 WireGuard URI，请改用 Clash YAML / "
       "sing-box JSON 订阅源"},
      {"shadowtls://pw@h:443",
       "WARN proxy_subscription::parser: [parser] 暂不支持 ShadowTLS URI，请改用 Clash YAML / "
       "sing-box JSON 订阅源"},
      {"VMESS://abc",
       "WARN proxy_subscription::parser: [parser] 未识别 URI scheme=VMESS raw_len=11"},
      {"socks5://u:p@h:1080",
       "WARN proxy_subscription::parser: [parser] 未识别 URI scheme=socks5 raw_len=19"},
      // Without "://" only a redacted head of the line is shown.
      {"mail admin@example.com for a new link",
       "WARN proxy_subscription::parser: [parser] 未识别 URI scheme=mail adm***@example.com for a "
       "new link raw_len=37"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    // A fresh capture for each row means each row's expected list holds only the lines that row
    // produced.
    quelt::testing::LogCapture capture;
    EXPECT_EQ(parse_share_link(row.line), std::nullopt);
    EXPECT_EQ(capture.lines(), std::vector<std::string>{row.log});
  }
}

}  // namespace
}  // namespace quelt::subscription
