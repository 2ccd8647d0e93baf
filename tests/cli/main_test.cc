// The process entry: `proxy-port` answered by the executable itself, every
// other command by the program library beside it.

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <sstream>
#include <string>

#include "cli/engine/launch_paths.h"
#include "cli/shell/marker_probe.h"
#include "engine_of_an_earlier_run.h"
#include "run_cli_process.h"
#include "support/dead_port.h"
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
  testing::HttpServer listener_;  // the engine's proxy port, this process recorded as the engine
};

TEST_F(ProxyPortCommand, PrintsALivePortAndWritesNothing) {
  record_this_process_as_engine(data_dir(), listener_.port());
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
    EXPECT_FALSE(std::filesystem::exists(marker()));
  }
}

// A loopback listener of another account (nobody), held by a forked child
// that drops root before it listens.
class ForeignListener {
 public:
  ForeignListener() {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      listen_as_nobody(ready[1]);
      ::_exit(1);
    }
    ::close(ready[1]);
    if (pid_ > 0 && ::read(ready[0], &port_, sizeof port_) != sizeof port_) port_ = 0;
    ::close(ready[0]);
  }
  ~ForeignListener() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ForeignListener(const ForeignListener&) = delete;
  ForeignListener& operator=(const ForeignListener&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  // In the child: only calls that are safe after fork.
  static void listen_as_nobody(int ready) {
    constexpr uid_t kNobody = 65534;
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) return;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    const std::uint16_t port = ntohs(address.sin_port);
    if (::write(ready, &port, sizeof port) != sizeof port) return;
    for (;;) ::pause();
  }

  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// The engine gone, another account took the recorded port: a shell that
// exported it would send that account every request.
TEST_F(ProxyPortCommand, AnotherAccountsListenerIsNotOurs) {
  if (::getuid() != 0) GTEST_SKIP() << "listening as another account needs root";
  ForeignListener foreign;
  ASSERT_NE(foreign.port(), 0);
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
  EXPECT_FALSE(std::filesystem::exists(data_dir()));
}

TEST_F(ProxyPortCommand, UsesTheNameItWasStartedUnder) {
  testing::TempDir bin;
  std::filesystem::create_symlink(kCliProgram, bin / "qc");
  record_this_process_as_engine(home_ / ".qc", listener_.port());
  testing::write_text_file(home_ / ".qc" / kProxyMarkerName, std::to_string(listener_.port()));
  const process::Output out = run_cli_process({"proxy-port"}, home_.path(), bin / "qc");
  EXPECT_EQ(out.out, std::to_string(listener_.port()) + "\n");
}

// The wrapper runs proxy-port in every new shell: it must start as cheaply
// as a program of the C library alone.
TEST_F(ProxyPortCommand, LoadsNothingButTheCLibrary) {
  if (QUELT_SANITIZE_BUILD) GTEST_SKIP() << "the sanitizer runtimes are loaded into every program";
  record_this_process_as_engine(data_dir(), listener_.port());
  write_marker(std::to_string(listener_.port()));
  const process::Output out =
      run_cli_process({"proxy-port"}, home_.path(), kCliProgram, {{"LD_DEBUG", "libs"}});
  ASSERT_EQ(out.status.code(), 0);
  std::istringstream lines(out.err);
  std::vector<std::string> initialised;
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find("calling init: ");
    if (at == std::string::npos) continue;
    const std::string name = std::filesystem::path(line.substr(at + 14)).filename().string();
    if (!name.starts_with("ld-")) initialised.push_back(name);  // the loader itself
  }
  EXPECT_EQ(initialised, std::vector<std::string>{"libc.so.6"});
}

TEST(ProgramLibrary, MissingLibraryIsReported) {
  testing::TempDir home;
  testing::TempDir bin;
  std::filesystem::copy_file(kCliProgram, bin / "quelt-cli");
  std::filesystem::permissions(bin / "quelt-cli", std::filesystem::perms::owner_all);
  const process::Output out = run_cli_process({"unproxy"}, home.path(), bin / "quelt-cli");
  EXPECT_EQ(out.out, "");
  EXPECT_TRUE(out.err.starts_with("  ❌ 无法加载程序库 " + (bin / kProgramLibraryName).string()))
      << out.err;
  EXPECT_EQ(out.status.code(), 1);
}

}  // namespace
}  // namespace quelt::cli
