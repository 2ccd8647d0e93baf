/*
 * Filters a default-nameserver list down to entries that are IP addresses or IP socket addresses.
 * It warns once about the dropped entries, grouped by scheme, and substitutes the built-in list
 * when the input is empty or, with a second warning, when nothing survives.
 */
#include "config/bootstrap_dns.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "config/ip_text.h"
#include "platform/log.h"

namespace quelt::config {
namespace {

constexpr std::string_view kTarget = "proxy_config::generator";

bool is_plain_ip(std::string_view entry) {
  return is_ip_address(entry) || is_socket_address(entry);
}

std::string scheme_label(std::string_view entry) {
  const std::size_t scheme_end = entry.find("://");
  if (scheme_end == std::string_view::npos) return "hostname";
  return std::string(entry.substr(0, scheme_end));
}

std::vector<std::string> builtin_list() {
  return {kBuiltinBootstrapDns.begin(), kBuiltinBootstrapDns.end()};
}

}  // namespace

std::vector<std::string> bootstrap_dns_servers(std::vector<std::string> servers) {
  if (servers.empty()) return builtin_list();
  std::vector<std::string> kept;
  std::vector<std::string> labels;
  std::size_t dropped = 0;
  for (std::string& entry : servers) {
    if (is_plain_ip(entry)) {
      kept.push_back(std::move(entry));
    } else {
      labels.push_back(scheme_label(entry));
      ++dropped;
    }
  }
  if (dropped > 0) {
    // Sort then unique leaves each scheme once in the warning, so five "tls" entries show one
    // label while the count still says five.
    std::sort(labels.begin(), labels.end());
    labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
    log::warn(
        kTarget,
        fmt::format("default-nameserver 丢弃 {} 条非纯 IP（scheme: {}）—— 内核会因此拒绝整份配置",
                    dropped, fmt::join(labels, ",")));
  }
  if (!kept.empty()) return kept;
  log::warn(kTarget,
            "OSS bootstrap DNS 全部非纯 IP，已整段丢弃并回落内置 IP —— 后台 appBootstrapDns "
            "必须改成纯 IP",
            {{"dropped", static_cast<unsigned long long>(dropped)}});
  return builtin_list();
}

}  // namespace quelt::config
