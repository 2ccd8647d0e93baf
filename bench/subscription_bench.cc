// Benchmarks of subscription parsing. Each reader adds its own functions.
#include <benchmark/benchmark.h>

#include <string>

#include "libyaml_baseline.h"
#include "platform/base64.h"
#include "platform/yaml.h"
#include "subscription/subscription_parser.h"

// ---- Clash YAML: a 10,000-proxy document parsed to nodes, beside the YAML
// bridge's read of the same document and libyaml's bare event parse of it
// (no value built). Parsing to nodes should take at most 1.5 times the bare
// parse: the counter "x_bare_parse" on the first row is that ratio.
namespace {

constexpr int kClashProxies = 10000;

// A provider's document: mostly VMess over WebSocket with TLS, with Trojan,
// Shadowsocks with a plugin, VLESS REALITY and Hysteria2 entries between.
std::string clash_document(int count) {
  std::string text = "mixed-port: 7890\nallow-lan: false\nmode: rule\nlog-level: info\nproxies:\n";
  for (int i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    text += "  - name: \"🇭🇰 香港 " + n + " | 1.5x\"\n";
    text += "    server: node" + n + ".example.com\n";
    text += "    port: " + std::to_string(443 + i % 1000) + "\n";
    text += "    udp: true\n";
    switch (i % 5) {
      case 0:
      case 1:
        text += "    type: vmess\n    uuid: 1f0e3dad-9990-4c2e-8c3a-00000000" +
                std::to_string(1000 + i % 9000) + "\n";
        text += "    alterId: 0\n    cipher: auto\n    tls: true\n    skip-cert-verify: false\n";
        text += "    servername: cdn.example.com\n    network: ws\n";
        text += "    ws-opts:\n      path: /ray\n      headers:\n        Host: cdn.example.com\n";
        break;
      case 2:
        text += "    type: trojan\n    password: 6f1a2b3c4d5e\n    sni: t.example.com\n";
        text += "    alpn:\n      - h2\n      - http/1.1\n";
        break;
      case 3:
        text +=
            "    type: ss\n    cipher: chacha20-ietf-poly1305\n    password: \"p@ss" + n + "\"\n";
        text += "    plugin: obfs\n    plugin-opts:\n      mode: tls\n      host: bing.com\n";
        break;
      default:
        text += "    type: vless\n    uuid: 9a7c1f7e-2c55-4a8e-9c8a-0000000" +
                std::to_string(10000 + i % 90000) + "\n";
        text += "    flow: xtls-rprx-vision\n    tls: true\n    servername: www.apple.com\n";
        text += "    client-fingerprint: chrome\n";
        text +=
            "    reality-opts:\n      public-key: Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw\n";
        text += "      short-id: 6ba85179e30d4fc2\n";
        break;
    }
  }
  return text;
}

void BM_ClashYamlToNodes(benchmark::State& state) {
  const std::string text = clash_document(kClashProxies);
  const double bare = quelt::bench::bare_parse_seconds(text);
  const double start = quelt::bench::process_seconds();
  for (auto _ : state) {
    auto nodes = quelt::subscription::SubscriptionParser::parse(text);
    if (!nodes || nodes->size() != static_cast<std::size_t>(kClashProxies)) {
      state.SkipWithError("parse failed");
    }
    benchmark::DoNotOptimize(nodes);
  }
  quelt::bench::set_bare_parse_ratio(state, bare, start);
  state.SetItemsProcessed(state.iterations() * kClashProxies);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ClashYamlToNodes)->Unit(benchmark::kMillisecond);

void BM_ClashYamlBridgeRead(benchmark::State& state) {
  const std::string text = clash_document(kClashProxies);
  for (auto _ : state) {
    auto doc = quelt::yaml::read(text);
    if (!doc) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(doc);
  }
  state.SetItemsProcessed(state.iterations() * kClashProxies);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ClashYamlBridgeRead)->Unit(benchmark::kMillisecond);

void BM_ClashYamlBareEventParse(benchmark::State& state) {
  const std::string text = clash_document(kClashProxies);
  for (auto _ : state) {
    const std::size_t events = quelt::bench::count_libyaml_events(text);
    if (events == 0) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(events);
  }
  state.SetItemsProcessed(state.iterations() * kClashProxies);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ClashYamlBareEventParse)->Unit(benchmark::kMillisecond);

}  // namespace

// ---- Share links: a 10,000-link subscription in Base64, as most providers
// serve it, parsed to nodes. Items per second are nodes per second.

namespace {

constexpr int kShareLinks = 10000;

// A provider's link mix: VMess over WebSocket with TLS, VLESS REALITY,
// Trojan, Shadowsocks with a plugin, Hysteria2 and TUIC.
std::string share_link_subscription(int count) {
  std::string list;
  for (int i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    const std::string host = "node" + n + ".example.com";
    switch (i % 6) {
      case 0:
        list += "vmess://" +
                quelt::base64::encode(
                    R"({"v":"2","ps":"🇭🇰 香港 )" + n + R"( | 1.5x","add":")" + host +
                        R"(","port":"443","id":"1f0e3dad-9990-4c2e-8c3a-000000001234","aid":"0",)"
                        R"("scy":"auto","net":"ws","type":"none","host":"cdn.example.com",)"
                        R"("path":"/ray","tls":"tls","sni":"cdn.example.com","fp":"chrome"})",
                    quelt::base64::Alphabet::Standard, quelt::base64::Padding::With);
        break;
      case 1:
        list += "vless://9a7c1f7e-2c55-4a8e-9c8a-000000012345@" + host +
                ":443?encryption=none&flow=xtls-rprx-vision&security=reality&sni=www.apple.com&"
                "fp=chrome&pbk=Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw&sid=6ba85179e30d4fc2&"
                "type=tcp#%F0%9F%87%AF%F0%9F%87%B5%20%E6%97%A5%E6%9C%AC%20" +
                n;
        break;
      case 2:
        list += "trojan://6f1a2b3c4d5e@" + host +
                ":443?security=tls&sni=t.example.com&type=ws&path=%2Ftrojan&host=t.example.com#"
                "Trojan%20" +
                n;
        break;
      case 3:
        list += "ss://" +
                quelt::base64::encode("chacha20-ietf-poly1305:p@ss" + n,
                                      quelt::base64::Alphabet::UrlSafe,
                                      quelt::base64::Padding::Without) +
                "@" + host + ":8388/?plugin=obfs-local%3Bobfs%3Dtls%3Bobfs-host%3Dbing.com#SS%20" +
                n;
        break;
      case 4:
        list += "hy2://hy-pass-" + n + "@" + host +
                ":443/?sni=hy.example.com&obfs=salamander&obfs-password=ob&upmbps=100&"
                "downmbps=500#Hy2%20" +
                n;
        break;
      default:
        list += "tuic://2d5f0c3e-8b7a-4f21-9c6d-1e0a5b3c7d9f:tuic-pass@" + host +
                ":443?congestion_control=bbr&udp_relay_mode=native&alpn=h3&sni=tuic.example.com#"
                "TUIC%20" +
                n;
        break;
    }
    list += '\n';
  }
  return quelt::base64::encode(list, quelt::base64::Alphabet::Standard,
                               quelt::base64::Padding::With);
}

void BM_Base64ShareLinksToNodes(benchmark::State& state) {
  const std::string text = share_link_subscription(kShareLinks);
  for (auto _ : state) {
    auto nodes = quelt::subscription::SubscriptionParser::parse(text);
    if (!nodes || nodes->size() != static_cast<std::size_t>(kShareLinks)) {
      state.SkipWithError("parse failed");
    }
    benchmark::DoNotOptimize(nodes);
  }
  state.SetItemsProcessed(state.iterations() * kShareLinks);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Base64ShareLinksToNodes)->Unit(benchmark::kMillisecond);

}  // namespace
