#include "support/free_port.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"
#include "support/machine_claim.h"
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

bool in_ephemeral_range(std::uint16_t port) {
  std::ifstream file("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned first = 0;
  unsigned last = 0;
  file >> first >> last;
  return port >= first && port <= last;
}

constexpr const char* kDistinctPortsTest =
    "FreePort.HandsOutDistinctUnboundPortsOutsideTheEphemeralRange";

std::string this_program() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

TEST(FreePort, HandsOutDistinctUnboundPortsOutsideTheEphemeralRange) {
  const std::uint16_t first = free_port();
  const std::uint16_t second = free_port();
  EXPECT_NE(first, second);
  for (const std::uint16_t port : {first, second}) {
    EXPECT_TRUE(can_bind(port)) << port;
    EXPECT_FALSE(in_ephemeral_range(port)) << port;
  }
}

// The range is the machine's as it is now: in a network namespace of its
// own with a range that leaves only the top ports out, the test above
// still finds its ports outside it.
TEST(FreePort, FollowsTheEphemeralRangeOfItsNetwork) {
  if (::geteuid() != 0) GTEST_SKIP() << "a network namespace needs root";
  if (!std::filesystem::exists("/usr/bin/unshare")) GTEST_SKIP() << "no unshare here";
  const std::string script =
      "ip link set lo up && echo \"$1\" > /proc/sys/net/ipv4/ip_local_port_range && "
      "exec \"$2\" --gtest_filter=\"$3\"";
  auto ran = process::run({"/usr/bin/unshare", "--net", "/bin/sh", "-c", script, "sh",
                           "10000 64999", this_program(), kDistinctPortsTest},
                          {.stdin_mode = process::Stdio::null()}, std::chrono::seconds(60));
  ASSERT_TRUE(ran) << ran.error().message();
  if (ran->status.code() != 0 && ran->out.empty()) {
    GTEST_SKIP() << "no network namespace here: " << ran->err;
  }
  EXPECT_TRUE(ran->status.success()) << ran->out << ran->err;
  EXPECT_NE(ran->out.find("[  PASSED  ] 1 test."), std::string::npos) << ran->out;
}

// A port stays claimed while the process that handed it out runs: every
// program finds its claim name taken.
TEST(FreePort, AHandedOutPortIsClaimedForEveryProgram) {
  const std::uint16_t port = free_port();
  EXPECT_EQ(claim_name(port_claim_name(port)), NameClaim::held);
}

TEST(MachineClaim, AHoldEndsWithItsObject) {
  const std::string name = "quelt-test-hold-" + std::to_string(::getpid());
  {
    auto hold = NameHold::take(name);
    ASSERT_TRUE(hold);
    EXPECT_EQ(NameHold::take(name).error(), NameClaim::held);
  }
  EXPECT_TRUE(NameHold::take(name).has_value());
}

// Run by the test below in a second process: holds the name in
// QUELT_TEST_HOLD_NAME until its standard input ends.
TEST(MachineClaim, HolderInAnotherProcess) {
  const char* name = std::getenv("QUELT_TEST_HOLD_NAME");
  if (name == nullptr) GTEST_SKIP() << "run by MachineClaim.AWaiterClaimsTheNameWhenItsHolderEnds";
  ASSERT_EQ(claim_name(name), NameClaim::claimed);
  std::printf("held\n");
  std::fflush(stdout);
  char byte;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
}

TEST(MachineClaim, AWaiterClaimsTheNameWhenItsHolderEnds) {
  const std::string name = "quelt-test-claim-" + std::to_string(::getpid());
  process::SpawnOptions options{
      .stdin_mode = process::Stdio::pipe(),
      .stdout_mode = process::Stdio::pipe(),
      .env_set = {{"QUELT_TEST_HOLD_NAME", name}},
  };
  auto holder = process::spawn(
      {this_program(), "--gtest_filter=MachineClaim.HolderInAnotherProcess"}, options);
  ASSERT_TRUE(holder) << holder.error().message();
  auto out = holder->take_stdout();
  ASSERT_TRUE(out);
  std::string line;
  while (line.find("held") == std::string::npos) {
    auto read = out->read_line();
    ASSERT_TRUE(read && *read) << "the holder ended before it held the name";
    line = **read;
  }

  EXPECT_EQ(claim_name(name), NameClaim::held);
  // The limit is the subject here: the holder keeps the name past it.
  EXPECT_FALSE(wait_to_claim_name(name, std::chrono::milliseconds(50)));

  holder->close_stdin();
  EXPECT_TRUE(wait_to_claim_name(name, std::chrono::seconds(60)));
  EXPECT_EQ(claim_name(name), NameClaim::held);  // now by this process
  EXPECT_TRUE(wait_to_claim_name(name, std::chrono::milliseconds(0)));
  ASSERT_TRUE(holder->wait());
}

// A socket of `type` on the abstract name `name`: with a `queue`, bound
// and listening with room for that many connections nobody accepts; else
// connected to it. Empty on failure, errno telling why.
fs::UniqueFd abstract_socket(const std::string& name, int type, std::optional<int> queue) {
  fs::UniqueFd fd(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  const auto* any = reinterpret_cast<const sockaddr*>(&addr);
  if (queue ? ::bind(fd.get(), any, len) != 0 || ::listen(fd.get(), *queue) != 0
            : ::connect(fd.get(), any, len) != 0) {
    return {};
  }
  return fd;
}

// Another program listening on the name, never accepting, with a queue
// that waiters fill: a waiter still keeps its limit, and takes the name
// once that program lets go.
TEST(MachineClaim, AWaiterKeepsItsLimitWhenTheHoldersQueueIsFull) {
  const std::string name = "quelt-test-full-queue-" + std::to_string(::getpid());
  fs::UniqueFd holder = abstract_socket(name, SOCK_STREAM, 0);
  ASSERT_TRUE(holder);
  std::vector<fs::UniqueFd> queued;
  while (queued.size() < 64) {
    fs::UniqueFd waiter = abstract_socket(name, SOCK_STREAM | SOCK_NONBLOCK, std::nullopt);
    if (!waiter) break;
    queued.push_back(std::move(waiter));
  }
  ASSERT_EQ(errno, EAGAIN) << "the queue never filled";

  EXPECT_FALSE(wait_to_claim_name(name, std::chrono::milliseconds(50)));
  holder.reset();
  EXPECT_TRUE(wait_to_claim_name(name, std::chrono::seconds(60)));
}

// A name let go goes to the waiter in front: one lined up already (another
// run's entry) takes it before this process, however quickly this one asks.
TEST(MachineClaim, AReleaseGoesToTheWaiterInFront) {
  const std::string name = "quelt-test-line-" + std::to_string(::getpid());
  fs::UniqueFd holder = abstract_socket(name, SOCK_STREAM, 16);
  fs::UniqueFd in_front = abstract_socket(name + ".line", SOCK_STREAM, 16);
  ASSERT_TRUE(holder && in_front);

  holder.reset();
  // The limit is the subject here: the one in front keeps its place past it.
  EXPECT_FALSE(wait_to_claim_name(name, std::chrono::milliseconds(200)));
  in_front.reset();
  EXPECT_TRUE(wait_to_claim_name(name, std::chrono::seconds(60)));
}

// The claims hold no file: a program run leaves its TMPDIR as it found it.
TEST(FreePort, ATestRunLeavesNothingInItsTemporaryDirectory) {
  TempDir temp;
  process::SpawnOptions options{
      .stdin_mode = process::Stdio::null(),
      .env_set = {{"TMPDIR", temp.path().string()}},
  };
  auto ran = process::run({this_program(), std::string("--gtest_filter=") + kDistinctPortsTest},
                          options, std::chrono::seconds(60));

  ASSERT_TRUE(ran) << ran.error().message();
  ASSERT_TRUE(ran->status.success()) << ran->out;
  EXPECT_TRUE(std::filesystem::is_empty(temp.path()));
}

}  // namespace
}  // namespace quelt::testing
