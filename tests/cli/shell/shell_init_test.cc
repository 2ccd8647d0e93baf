#include "cli/shell/shell_init.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/process.h"
#include "support/fake_path.h"
#include "support/temp_dir.h"

namespace quelt::cli {
namespace {

using namespace std::chrono_literals;

TEST(ShellInit, TakesOnlyNamesSafeInShellText) {
  struct Case {
    std::string name;
    bool safe;
  } const cases[] = {
      {"quelt-cli", true}, {"qc", true},
      {"q.c_2-x", true},   {"", false},
      {"-qc", false},      {"q c", false},
      {"q;rm", false},     {"q$(x)", false},
      {"q'c", false},      {"q\"c", false},
      {"q`c`", false},     {"q/c", false},
      {"qc\n", false},     {"\xe4\xb8\xad", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_safe_program_name(c.name), c.safe);
    // The rejected cases include separators, quoting and substitution characters, a slash, a
    // leading dash, a line feed, an empty name and non-ASCII bytes. Each name the check rejects
    // must also yield no wrapper text.
    EXPECT_EQ(shell_wrapper_text(c.name).has_value(), c.safe);
  }
}

// Runs bash scripts against the wrapper of a stand-in program "qfake" on
// PATH, which writes and removes the marker the way connect and disconnect
// do and answers proxy-port from it.
class ShellWrapperTest : public ::testing::Test {
 protected:
  ShellWrapperTest() {
    path_.add_script("qfake", R"(#!/bin/sh
marker="$HOME/.qfake/.proxy-port"
case "$1" in
  connect) mkdir -p "$HOME/.qfake" && printf %s "$2" > "$marker" ;;
  disconnect) rm -f "$marker" ;;
  proxy-port) echo called >> "$HOME/proxy-port-calls"; [ -f "$marker" ] && cat "$marker" ;;
  fail) exit 7 ;;
esac
)");
    // The optional is dereferenced without a check; qfake is made only of letters, like the
    // accepted names above.
    testing::write_text_file(wrapper_, *shell_wrapper_text("qfake"));
  }

  void write_marker(std::string_view port) {
    std::filesystem::create_directories(home_ / ".qfake");
    testing::write_text_file(home_ / ".qfake" / ".proxy-port", port);
  }

  // stdout of `bash -c script` with HOME set and the proxy variables unset.
  std::string run_bash(const std::string& script) {
    // _QUELT_WRAPPER is removed too, so the test shell starts as one that never loaded the
    // wrapper. The 30 second limit bounds a hung script.
    auto result =
        process::run({"bash", "--norc", "--noprofile", "-c", script},
                     {.env_set = {{"HOME", home_.path().string()}, {"WRAPPER", wrapper_.string()}},
                      .env_remove = {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY",
                                     "HTTPS_PROXY", "ALL_PROXY", "_QUELT_WRAPPER"}},
                     30s);
    EXPECT_TRUE(result.has_value());
    if (!result) return "";
    // Any stderr output or failing exit status fails the test, so the wrapper scripts must write
    // nothing to stderr.
    EXPECT_EQ(result->err, "");
    EXPECT_TRUE(result->status.success()) << result->out;
    return result->out;
  }

  testing::TempDir home_;
  testing::TempDir files_;
  std::filesystem::path wrapper_ = files_ / "wrapper.sh";
  testing::FakePath path_;
};

// What the scripts print of the shell's state.
constexpr std::string_view kShowProxy =
    R"(echo "http=${http_proxy-unset} https=${https_proxy-unset} all=${all_proxy-unset})"
    R"( HTTPS=${HTTPS_PROXY-unset} bak=${_QUELT_BAK_HTTP_set-unset}/${_QUELT_BAK_HTTPS_U_set-unset}:${_QUELT_BAK_HTTPS_U_val-unset}";)";

TEST_F(ShellWrapperTest, PassesABashSyntaxCheck) {
  // bash -n parses the whole file without running it, which also covers branches the other tests
  // never execute.
  auto result = process::run({"bash", "-n", wrapper_.string()}, {}, 30s);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->status.success()) << result->err;
  EXPECT_EQ(result->err, "");
}

TEST_F(ShellWrapperTest, ConnectExportsAndBacksUpDisconnectRestores) {
  // HTTPS_PROXY is set before sourcing, and the first connect saves it: the expected bak field
  // shows the HTTPS backup flag as 1 with the old value, and the HTTP flag present but empty. The
  // second connect moves the exports to port 3000 and leaves the backup as it was. Disconnect
  // unsets the exports and every backup and leaves HTTPS_PROXY at its earlier value.
  const std::string out = run_bash(std::string(R"(
export HTTPS_PROXY=http://corp:3128
source "$WRAPPER"
echo "wrapper=$_QUELT_WRAPPER"
qfake connect 2080 >/dev/null
)") + std::string(kShowProxy) + R"(
qfake connect 3000 >/dev/null
)" + std::string(kShowProxy) + R"(
qfake disconnect >/dev/null
)" + std::string(kShowProxy) + R"(
qfake fail; echo "rc=$?"
)");
  // The final rc=7 shows that the wrapper returns the program's own exit status.
  EXPECT_EQ(out,
            "wrapper=1\n"
            "http=http://127.0.0.1:2080 https=http://127.0.0.1:2080 all=socks5://127.0.0.1:2080 "
            "HTTPS=http://corp:3128 bak=/1:http://corp:3128\n"
            "http=http://127.0.0.1:3000 https=http://127.0.0.1:3000 all=socks5://127.0.0.1:3000 "
            "HTTPS=http://corp:3128 bak=/1:http://corp:3128\n"
            "http=unset https=unset all=unset HTTPS=http://corp:3128 bak=unset/unset:unset\n"
            "rc=7\n");
}

TEST_F(ShellWrapperTest, LoadingExportsALiveConnectionOnlyWhenHttpProxyIsUnset) {
  // The marker exists before the shell starts, as after a connect made in another shell.
  write_marker("2080");
  // With http_proxy already set, loading leaves it untouched and never queries proxy-port, as the
  // absent call log shows.
  EXPECT_EQ(run_bash("export http_proxy=http://corp:3128\nsource \"$WRAPPER\" >/dev/null\n" +
                     std::string(kShowProxy)),
            "http=http://corp:3128 https=unset all=unset HTTPS=unset bak=unset/unset:unset\n");
  EXPECT_FALSE(std::filesystem::exists(home_ / "proxy-port-calls"));

  // With it unset, loading reads the marker's port and exports all three variables. The backup
  // variables come out present but empty, unlike the connect case where HTTPS_PROXY's old value
  // was saved.
  EXPECT_EQ(run_bash("source \"$WRAPPER\" >/dev/null\n" + std::string(kShowProxy)),
            "http=http://127.0.0.1:2080 https=http://127.0.0.1:2080 all=socks5://127.0.0.1:2080 "
            "HTTPS=unset bak=/:\n");
}

}  // namespace
}  // namespace quelt::cli
