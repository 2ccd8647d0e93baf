/*
 * Checks bootstrap_dns_servers, which keeps plain IP entries (with or without a port, IPv6 bare or
 * bracketed), drops every other entry with a warning, and falls back to the built-in list when
 * nothing is left.
 */
#include "config/bootstrap_dns.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.h"

namespace quelt::config {
namespace {

using Strings = std::vector<std::string>;

const Strings kBuiltin(kBuiltinBootstrapDns.begin(), kBuiltinBootstrapDns.end());

TEST(BootstrapDnsServers, KeepsPlainAddressesAndWarnsAboutTheRest) {
  struct Row {
    Strings input;
    Strings expected;
    Strings logs;
  };
  // Third row: three entries are dropped, their schemes listed sorted and once, with a bare host
  // counted as hostname. Fourth row: a leading space or a 99999 port also makes an entry not
  // plain, and with all four gone a second warning reports the fallback.
  const std::vector<Row> rows = {
      {{}, kBuiltin, {}},
      {{"192.0.2.1", "192.0.2.2:5353", "[2001:db8::1]:53", "2001:db8::2"},
       {"192.0.2.1", "192.0.2.2:5353", "[2001:db8::1]:53", "2001:db8::2"},
       {}},
      {{"tls://192.0.2.9", "https://192.0.2.8/dns-query", "resolver-host", "192.0.2.1"},
       {"192.0.2.1"},
       {"WARN proxy_config::generator: default-nameserver 丢弃 3 条非纯 IP（scheme: "
        "hostname,https,tls）—— 内核会因此拒绝整份配置"}},
      {{"https://a.example/dns-query", " 192.0.2.1", "https://b.example/dns-query",
        "192.0.2.1:99999"},
       kBuiltin,
       {"WARN proxy_config::generator: default-nameserver 丢弃 4 条非纯 IP（scheme: "
        "hostname,https）—— 内核会因此拒绝整份配置",
        "WARN proxy_config::generator: OSS bootstrap DNS 全部非纯 IP，已整段丢弃并回落内置 IP —— "
        "后台 appBootstrapDns 必须改成纯 IP dropped=4"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.input));
    // A fresh capture per row keeps each row's warnings apart.
    testing::LogCapture logs;
    EXPECT_EQ(bootstrap_dns_servers(row.input), row.expected);
    EXPECT_EQ(logs.lines(), row.logs);
  }
}

}  // namespace
}  // namespace quelt::config
