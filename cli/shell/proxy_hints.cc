/*
 * Builds two ready-to-print strings with terminal colour codes: the connection hint and the
 * warning about leftover proxy variables. connected_hint_text returns early in TUN mode and in
 * shells where the wrapper variable is set. Only otherwise does it build the boxed warning with
 * the source, export and install lines. stale_proxy_env_warning scans six proxy variables and
 * stays silent unless one points at the loopback host and no wrapper backup is present.
 */
#include "cli/shell/proxy_hints.h"

#include <fmt/format.h>

#include <array>
#include <vector>

#include "cli/terminal/colors.h"
#include "cli/terminal/text_box.h"
#include "platform/system_info.h"

namespace quelt::cli {
namespace {

// Any well-known HTTPS site the proxy reaches, for the verification hints.
constexpr std::string_view kCheckHost = "www.google.com";

constexpr std::array<std::string_view, 6> kProxyVariables = {
    "http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"};

// The hint boxes are at least this wide inside.
constexpr std::size_t kHintBoxInside = 58;

// A red box around lines that start with their own left margin.
std::string red_box(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : double_box_lines(lines, kHintBoxInside)) {
    // Colour is applied line by line, with a reset on each line, so every box line is red on its
    // own.
    out += fmt::format("{}{}{}\n", kRed, line, kReset);
  }
  return out;
}

}  // namespace

std::string connected_hint_text(std::uint16_t port, ProxyMode mode, std::string_view program_name) {
  std::string out = "\n";
  if (mode == ProxyMode::Tun) {
    out += "  TUN 已启用，全局流量自动透明代理\n";
    out += fmt::format("  验证: curl https://{}   # 直接 curl 即可，无需 export\n", kCheckHost);
    return out;
  }
  // Any value of the variable counts; its content is not read.
  if (sys::environment_text("_QUELT_WRAPPER")) {
    out += fmt::format("  shell wrapper 已生效 → 直接 `curl https://{}` 即可\n", kCheckHost);
    return out;
  }
  out += "\n";
  // Each line passed in already carries its leading space, and kHintBoxInside keeps both hint
  // boxes at least 58 characters wide inside.
  out += red_box({fmt::format(" ⚠️  当前 shell 未加载 {} wrapper", program_name),
                  "    系统代理模式必须 export http_proxy 才能让 curl 走代理"});
  out += "\n";
  out += fmt::format("{}  立即生效（任选其一）：{}\n", kYellow, kReset);
  out += "\n";
  out += fmt::format(
      "{}    source ~/.bashrc{}     {}# 已装 wrapper 时推荐：自动 rehydrate + 后续状态机自动管 "
      "env{}\n",
      kCyan, kReset, kYellow, kReset);
  out += "\n";
  out += fmt::format("{}  手动 export（仅当前 shell，断开后要自己 unset）：{}\n", kYellow, kReset);
  out += fmt::format("{}    export http_proxy=http://127.0.0.1:{}{}\n", kCyan, port, kReset);
  out += fmt::format("{}    export https_proxy=http://127.0.0.1:{}{}\n", kCyan, port, kReset);
  out += fmt::format("{}    export all_proxy=socks5://127.0.0.1:{}{}\n", kCyan, port, kReset);
  out += "\n";
  out += fmt::format("{}  没装 wrapper 也可一次装好：{}\n", kYellow, kReset);
  out += fmt::format("{}    echo 'eval \"$({} shell-init)\"' >> ~/.bashrc && source ~/.bashrc{}\n",
                     kCyan, program_name, kReset);
  return out;
}

std::optional<std::string> stale_proxy_env_warning() {
  bool points_here = false;
  // Both lower-case and upper-case names are checked, because tools differ in which ones they
  // read; the first match ends the scan.
  for (const std::string_view name : kProxyVariables) {
    const auto value = sys::environment_text(std::string(name).c_str());
    if (value && (value->find("127.0.0.1") != std::string_view::npos ||
                  value->find("localhost") != std::string_view::npos)) {
      points_here = true;
      break;
    }
  }
  // With a backup in place the wrapper restores the shell by itself.
  if (!points_here || sys::environment_text("_QUELT_BAK_HTTP_set")) return std::nullopt;
  std::string out = "\n";
  out += red_box({" ⚠️  你的 shell 里残留了代理环境变量",
                  "    继续直接 curl/wget 会一直去连 127.0.0.1:2080 失败！"});
  out += "\n";
  out += fmt::format("{}  二选一立即解决：{}\n", kYellow, kReset);
  out += "\n";
  out += fmt::format(
      "{}    unset http_proxy https_proxy all_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY{}\n", kCyan,
      kReset);
  out += fmt::format("    {}# 或一句话：{}\n", kYellow, kReset);
  out += fmt::format("{}    eval \"$(quelt-cli unproxy)\"{}\n", kCyan, kReset);
  out += "\n";
  return out;
}

}  // namespace quelt::cli
