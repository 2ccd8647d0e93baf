/*
 * Tests the text shown after a connection and the warning about leftover proxy variables, both of
 * which read the process environment. The fixture unsets every variable they consult, so each test
 * starts from a blank environment. Each test then sets only what it needs through scoped guards
 * that restore the old value at scope exit.
 */
#include "cli/shell/proxy_hints.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/env_guard.h"

namespace quelt::cli {
namespace {

using testing::EnvGuard;

// Clears the variables the hints read for the life of a test.
class ProxyHints : public ::testing::Test {
 protected:
  // Unsetting this keeps a wrapper loaded in the outer shell from changing the expected hint,
  // since ConnectedHint treats its mere presence as a loaded wrapper.
  EnvGuard wrapper_{"_QUELT_WRAPPER", std::nullopt};
  // A present backup variable suppresses the stale warning, as the last steps of
  // StaleWarningOnlyForLocalProxiesWithoutBackup show.
  EnvGuard backup_{"_QUELT_BAK_HTTP_set", std::nullopt};
  EnvGuard v1_{"http_proxy", std::nullopt};
  EnvGuard v2_{"https_proxy", std::nullopt};
  EnvGuard v3_{"all_proxy", std::nullopt};
  EnvGuard v4_{"HTTP_PROXY", std::nullopt};
  EnvGuard v5_{"HTTPS_PROXY", std::nullopt};
  EnvGuard v6_{"ALL_PROXY", std::nullopt};
};

TEST_F(ProxyHints, TunHintIsTwoLines) {
  // In TUN mode neither the port nor the program name appears in the expected text, which says no
  // export is needed.
  EXPECT_EQ(connected_hint_text(2080, ProxyMode::Tun, "quelt-cli"),
            "\n  TUN 已启用，全局流量自动透明代理\n"
            "  验证: curl https://www.google.com   # 直接 curl 即可，无需 export\n");
}

TEST_F(ProxyHints, LoadedWrapperNeedsNothingMore) {
  // An empty value is enough: the variable's presence, not its content, selects the one-line hint.
  EnvGuard wrapper("_QUELT_WRAPPER", "");
  EXPECT_EQ(connected_hint_text(2080, ProxyMode::SystemProxy, "quelt-cli"),
            "\n  shell wrapper 已生效 → 直接 `curl https://www.google.com` 即可\n");
}

TEST_F(ProxyHints, WithoutTheWrapperTheBoxNamesThePortAndProgram) {
  // The rule is 58 copies of a three-byte UTF-8 character, built in a loop because std::string(58,
  // c) can only repeat a single byte.
  const std::string rule = [] {
    std::string r;
    for (int i = 0; i < 58; ++i) r += "═";
    return r;
  }();
  // The program name is spliced into the box title and the install line, and the port into all
  // three exports. The spaces after the title are the padding expected for the two-letter name qc.
  EXPECT_EQ(connected_hint_text(7890, ProxyMode::SystemProxy, "qc"),
            "\n\n"
            "\x1b[1;31m  ╔" +
                rule +
                "╗\x1b[0m\n"
                "\x1b[1;31m  ║ ⚠️  当前 shell 未加载 qc wrapper                         "
                "║\x1b[0m\n"
                "\x1b[1;31m  ║    系统代理模式必须 export http_proxy 才能让 curl 走代理 ║\x1b[0m\n"
                "\x1b[1;31m  ╚" +
                rule +
                "╝\x1b[0m\n"
                "\n\x1b[1;33m  立即生效（任选其一）：\x1b[0m\n\n"
                "\x1b[1;36m    source ~/.bashrc\x1b[0m     \x1b[1;33m# 已装 wrapper 时推荐：自动 "
                "rehydrate + 后续状态机自动管 env\x1b[0m\n"
                "\n"
                "\x1b[1;33m  手动 export（仅当前 shell，断开后要自己 unset）：\x1b[0m\n"
                "\x1b[1;36m    export http_proxy=http://127.0.0.1:7890\x1b[0m\n"
                "\x1b[1;36m    export https_proxy=http://127.0.0.1:7890\x1b[0m\n"
                "\x1b[1;36m    export all_proxy=socks5://127.0.0.1:7890\x1b[0m\n"
                "\n"
                "\x1b[1;33m  没装 wrapper 也可一次装好：\x1b[0m\n"
                "\x1b[1;36m    echo 'eval \"$(qc shell-init)\"' >> ~/.bashrc && source "
                "~/.bashrc\x1b[0m\n");
}

TEST_F(ProxyHints, StaleWarningOnlyForLocalProxiesWithoutBackup) {
  EXPECT_EQ(stale_proxy_env_warning(), std::nullopt);
  {
    // A proxy on a non-local host draws no warning. The guard's scope ends here, so only the local
    // variable below is set when the warning is checked.
    EnvGuard corp("https_proxy", "http://corp.example:3128");
    EXPECT_EQ(stale_proxy_env_warning(), std::nullopt);
  }
  // An upper-case ALL_PROXY pointing at localhost is enough to trigger the warning, so the
  // upper-case names are checked as well.
  EnvGuard local("ALL_PROXY", "socks5://localhost:2080");
  const auto warning = stale_proxy_env_warning();
  ASSERT_TRUE(warning.has_value());
  EXPECT_TRUE(warning->starts_with("\n\x1b[1;31m  ╔")) << *warning;
  EXPECT_NE(
      warning->find(
          "  ║ ⚠️  你的 shell 里残留了代理环境变量                      ║"),
      std::string::npos);
  // The warning ends with the unproxy command for the default program name, followed by a blank
  // line.
  EXPECT_TRUE(warning->ends_with("\x1b[1;36m    eval \"$(quelt-cli unproxy)\"\x1b[0m\n\n"))
      << *warning;

  // Once the wrapper's backup variable exists, the warning is withheld even though ALL_PROXY still
  // points at localhost.
  EnvGuard backup("_QUELT_BAK_HTTP_set", "");
  EXPECT_EQ(stale_proxy_env_warning(), std::nullopt);
}

}  // namespace
}  // namespace quelt::cli
