#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine_double/engine_double_harness.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace quelt::testing {
namespace {

bool can_bind(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return bound;
}

TEST(FreePort, HandsOutDistinctPortsNothingListensOn) {
  const std::uint16_t first = free_port();
  const std::uint16_t second = free_port();
  EXPECT_NE(first, second);
  EXPECT_TRUE(can_bind(first));
  EXPECT_TRUE(can_bind(second));
}

// A port stays claimed while the process that handed it out runs: every
// other program finds its claim name taken.
TEST(FreePort, AHandedOutPortIsClaimedForEveryProgram) {
  const std::uint16_t port = free_port();
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  const std::string name = port_claim_name(port);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  EXPECT_NE(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  EXPECT_EQ(errno, EADDRINUSE);
  ::close(fd);
}

// The claims hold no file: a program run leaves its TMPDIR as it found it.
TEST(FreePort, ATestRunLeavesNothingInItsTemporaryDirectory) {
  TempDir temp;
  process::SpawnOptions options{
      .stdin_mode = process::Stdio::null(),
      .env_set = {{"TMPDIR", temp.path().string()}},
  };
  auto ran = process::run({std::filesystem::read_symlink("/proc/self/exe").string(),
                           "--gtest_filter=FreePort.HandsOutDistinctPortsNothingListensOn"},
                          options, std::chrono::seconds(60));

  ASSERT_TRUE(ran) << ran.error().message();
  ASSERT_TRUE(ran->status.success()) << ran->out;
  EXPECT_TRUE(std::filesystem::is_empty(temp.path()));
}

}  // namespace
}  // namespace quelt::testing
