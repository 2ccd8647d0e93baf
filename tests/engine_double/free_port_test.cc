#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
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

// The claims live in a directory every test program shares: a program that
// ends must take its claim files with it.
TEST(FreePort, ATestRunLeavesNoClaimFile) {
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
  const std::filesystem::path claims = temp / "quelt-test-ports";
  ASSERT_TRUE(std::filesystem::is_directory(claims)) << "no port was claimed there";
  EXPECT_TRUE(std::filesystem::is_empty(claims));
}

}  // namespace
}  // namespace quelt::testing
