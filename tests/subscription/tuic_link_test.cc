#include "subscription/tuic_link.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "node_expect.h"
#include "support/log_capture.h"

namespace quelt::subscription {
namespace {

using node::TUIC;
using std::nullopt;
using testing::make_node;
using testing::tls;
using testing::without_id;

TEST(ParseTuicLink, ReadsRealWorldLinks) {
  struct Row {
    std::string link;
    node::StandardNode node;
  };
  const std::vector<Row> rows = {
      {"tuic://2d5f0c3e-8b7a-4f21-9c6d-1e0a5b3c7d9f:tu%3Aic-pass@tuic.example.com:443?"
       "congestion_control=bbr&udp_relay_mode=native&alpn=h3%2Cspdy%2F3.1&sni=sni.example.com&"
       "allow_insecure=1&disable_sni=0&reduce_rtt=1#%E6%97%A5%E6%9C%AC%20TUIC",
       make_node(
           "日本 TUIC", "tuic.example.com", 443,
           TUIC{"2d5f0c3e-8b7a-4f21-9c6d-1e0a5b3c7d9f", "tu:ic-pass", "bbr", false, true, "native"},
           tls().on().sni("sni.example.com").insecure().alpn({"h3", "spdy/3.1"}))},
      // No query: TLS on, the host as server name, every TUIC option absent.
      {"tuic://uuid:p+w%2B@t.example.com:8443",
       make_node("TUIC", "t.example.com", 8443,
                 TUIC{"uuid", "p+w+", nullopt, nullopt, nullopt, nullopt},
                 tls().on().sni("t.example.com"))},
      // Aliases with "-", an IP host, "security=none" ignored, a trailing "/" dropped.
      {"tuic://uuid:p:w/@[2001:db8::9]:443/?congestion=cubic&udp-relay-mode=quic&disable-sni=YES&"
       "reduce-rtt=on&security=none&fp=chrome&peer=#",
       make_node("", "2001:db8::9", 443, TUIC{"uuid", "p:w", "cubic", true, false, "quic"},
                 tls().on().fp("chrome"))},
      // The first key of a pair decides, even when empty; an encoded ":" never splits.
      {"tuic://only%3Auuid@198.51.100.1:443?congestion_control=&congestion=bbr&"
       "disable_sni=1&disable-sni=0#%20",
       make_node(" ", "198.51.100.1", 443, TUIC{"only:uuid", "", "", true, nullopt, nullopt},
                 tls().on())},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.link);
    EXPECT_EQ(without_id(parse_tuic_link(row.link)), row.node);
  }
}

TEST(ParseTuicLink, RefusesLinksWithoutUserOrWithBadPorts) {
  struct Failure {
    std::string link;
    std::vector<std::string> lines;
  };
  const std::vector<Failure> rows = {
      {"tuic://", {}},
      {"tuic:/", {}},
      {"vless://u:p@h:1", {}},
      {"tuic://h.example:443?x=@", {}},
      {"tuic://u:p@h.example:port",
       {"WARN proxy_subscription::parser: [订阅解析] 端口非法，节点被丢弃 port_seg=port "
        "host_len=9"}},
  };
  for (const Failure& row : rows) {
    SCOPED_TRACE(row.link);
    quelt::testing::LogCapture capture;
    EXPECT_EQ(parse_tuic_link(row.link), std::nullopt);
    EXPECT_EQ(capture.lines(), row.lines);
  }
}

}  // namespace
}  // namespace quelt::subscription
