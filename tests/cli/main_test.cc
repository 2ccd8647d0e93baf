// The process entry: `proxy-port` answered by the executable itself, every
// other command by the program library beside it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>

#include "cli/engine/launch_paths.h"
#include "cli/shell/marker_probe.h"
#include "engine_of_an_earlier_run.h"
#include "run_cli_process.h"
#include "support/dead_port.h"
#include "support/foreign_listener.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace quelt::cli {
namespace {

class ProxyPortCommand : public ::testing::Test {
 protected:
  std::filesystem::path data_dir() const { return home_ / ".quelt-cli"; }
  std::filesystem::path marker() const { return data_dir() / kProxyMarkerName; }
  void write_marker(std::string_view text) {
    std::filesystem::create_directories(data_dir());
    testing::write_text_file(marker(), text);
  }

  testing::TempDir home_;
  testing::HttpServer listener_;  // the engine's proxy port, handed to a stand-in engine
};

TEST_F(ProxyPortCommand, PrintsALivePortAndWritesNothing) {
  // Records an engine whose proxy port is listener_'s, so that port counts as live and ours.
  const auto engine = record_stand_in_as_engine(data_dir(), listener_.port());
  ASSERT_TRUE(engine);
  for (const std::string& text :
       {std::to_string(listener_.port()), " +" + std::to_string(listener_.port()) + "\n"}) {
    SCOPED_TRACE(text);
    write_marker(text);
    const process::Output out = run_cli_process({"proxy-port"}, home_.path());
    EXPECT_EQ(out.out, std::to_string(listener_.port()) + "\n");
    EXPECT_EQ(out.err, "");
    EXPECT_EQ(out.status.code(), 0);
    // Only the marker beside the engine's directory: no log directory, no store.
    std::vector<std::string> entries;
    for (const auto& entry : std::filesystem::directory_iterator(data_dir())) {
      entries.push_back(entry.path().filename().string());
    }
    std::ranges::sort(entries);
    // The command leaves the directory with exactly the marker and the engine's directory.
    EXPECT_EQ(entries, (std::vector<std::string>{kProxyMarkerName, "mihomo"}));
  }
}

TEST_F(ProxyPortCommand, InvalidOrDeadMarkersGiveNothingAndAreRemoved) {
  const testing::DeadPort dead;
  const std::uint16_t dead_port = dead.port();
  for (const std::string& text :
       {std::string("0"), std::string("abc"), std::string("-1"), std::string("70000"),
        std::string(""), std::to_string(dead_port)}) {
    SCOPED_TRACE(text);
    write_marker(text);
    const process::Output out = run_cli_process({"proxy-port"}, home_.path());
    EXPECT_EQ(out.out, "");
    EXPECT_EQ(out.status.code(), 1);
    // Each rejected marker is deleted, so later shells no longer see it.
    EXPECT_FALSE(std::filesystem::exists(marker()));
  }
}

// The engine gone, another account took the recorded port: a shell that
// exported it would send that account every request.
TEST_F(ProxyPortCommand, AnotherAccountsListenerIsNotOurs) {
  // getuid() is 0 only for root, which is needed to open a listener under another account.
  if (::getuid() != 0) GTEST_SKIP() << "listening as another account needs root";
  testing::ForeignAccountListener foreign;
  ASSERT_TRUE(foreign.listening());
  write_marker(std::to_string(foreign.port()));
  const process::Output out = run_cli_process({"proxy-port"}, home_.path());
  EXPECT_EQ(out.out, "");
  EXPECT_EQ(out.status.code(), 1);
  EXPECT_FALSE(std::filesystem::exists(marker()));
}

TEST_F(ProxyPortCommand, NoMarkerCreatesNothing) {
  const process::Output out = run_cli_process({"proxy-port"}, home_.path());
  EXPECT_EQ(out.out, "");
  EXPECT_EQ(out.status.code(), 1);
  // Without a marker not even the data directory is created.
  EXPECT_FALSE(std::filesystem::exists(data_dir()));
}

TEST_F(ProxyPortCommand, UsesTheNameItWasStartedUnder) {
  testing::TempDir bin;
  // The symlink gives the program the name qc, which selects home/.qc as its data directory.
  std::filesystem::create_symlink(kCliProgram, bin / "qc");
  const auto engine = record_stand_in_as_engine(home_ / ".qc", listener_.port());
  ASSERT_TRUE(engine);
  testing::write_text_file(home_ / ".qc" / kProxyMarkerName, std::to_string(listener_.port()));
  const process::Output out = run_cli_process({"proxy-port"}, home_.path(), bin / "qc");
  EXPECT_EQ(out.out, std::to_string(listener_.port()) + "\n");
}

// The wrapper runs proxy-port in every new shell: it must start as cheaply
// as a program of the C library alone.
TEST_F(ProxyPortCommand, LoadsNothingButTheCLibrary) {
  // Sanitizer builds load extra runtimes into every program, which would fail the library list
  // below.
  if (QUELT_SANITIZE_BUILD) GTEST_SKIP() << "the sanitizer runtimes are loaded into every program";
  const auto engine = record_stand_in_as_engine(data_dir(), listener_.port());
  ASSERT_TRUE(engine);
  write_marker(std::to_string(listener_.port()));
  const process::Output out =
      run_cli_process({"proxy-port"}, home_.path(), kCliProgram, {{"LD_DEBUG", "libs"}});
  ASSERT_EQ(out.status.code(), 0);
  std::istringstream lines(out.err);
  std::vector<std::string> initialised;
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find("calling init: ");
    if (at == std::string::npos) continue;
    // 14 is the length of "calling init: ", so the substring is the library's path.
    const std::string name = std::filesystem::path(line.substr(at + 14)).filename().string();
    if (!name.starts_with("ld-")) initialised.push_back(name);  // the loader itself
  }
  // libc must be the only library initialised, apart from the loader.
  EXPECT_EQ(initialised, std::vector<std::string>{"libc.so.6"});
}

TEST(ProgramLibrary, MissingLibraryIsReported) {
  testing::TempDir home;
  testing::TempDir bin;
  std::filesystem::copy_file(kCliProgram, bin / "quelt-cli");
  // owner_all keeps the copy executable; nothing else is copied beside it.
  std::filesystem::permissions(bin / "quelt-cli", std::filesystem::perms::owner_all);
  // unproxy is answered by the program library, unlike proxy-port, so the missing library is hit.
  const process::Output out = run_cli_process({"unproxy"}, home.path(), bin / "quelt-cli");
  EXPECT_EQ(out.out, "");
  // The error names the library's path in the executable's own directory.
  EXPECT_TRUE(out.err.starts_with("  ❌ 无法加载程序库 " + (bin / kProgramLibraryName).string()))
      << out.err;
  EXPECT_EQ(out.status.code(), 1);
}

}  // namespace
}  // namespace quelt::cli
