// `quelt-cli proxy-port` as the shell wrapper runs it at every shell start,
// against `cat` of the same marker: the whole process, fork to exit. The
// goal is at most 1.5 times the cost of cat; BM_ProxyPortOverCat reports the
// ratio in the counter "cpu_ratio". Beside it, the check every menu pass makes of
// the engine's control port when nothing listens there.
//
// The node list of a large subscription with a delay record for every node,
// from the stored settings to the printed text: its cost grows linearly
// with the node count (BM_NodeListWithDelays reports the fitted order).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/cli_config.h"
#include "cli/commands/node_delays.h"
#include "cli/commands/nodes_command.h"
#include "engine/engine_launch_record.h"
#include "engine/ownership/engine_listener.h"
#include "platform/json.h"
#include "support/dead_port.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

// A loopback listener that accepts and drops every connection, so the
// probe of each run finds the port live and the backlog never fills.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 128);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) ::close(client);
      }
    });
  }
  ~Listener() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A shell launched for `engine_dir` (its command line names the folder, as
// an engine launch's does) that holds `socket` as the engine holds its
// listener, and waits on its standard input; -1 when it cannot be started.
pid_t start_engine_holder(int socket, const std::filesystem::path& engine_dir, int input) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, socket, 3);
  const std::string dir = engine_dir.string();
  const char* argv[] = {"/bin/sh", "-c", "read line", "-d", dir.c_str(), nullptr};
  pid_t pid = -1;
  const int failed =
      ::posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  return failed == 0 ? pid : -1;
}

// A HOME holding a live marker for the default program name, the engine of
// its launch record a process launched for the engine folder that holds the
// listener.
struct Fixture {
  Fixture() {
    const auto port = static_cast<std::uint16_t>(listener.port());
    const std::filesystem::path engine_dir = home / ".quelt-cli" / "mihomo";
    std::filesystem::create_directories(engine_dir);
    int input[2];
    if (::pipe2(input, O_CLOEXEC) == 0) {
      holder = start_engine_holder(listener.fd(), engine_dir, input[0]);
      ::close(input[0]);
      holder_input = input[1];
    }
    // Recorded once its command line is laid out.
    for (int i = 0; i < 2000 && holder > 0; ++i) {
      const auto launch = quelt::engine::observe_engine_launch(holder, port, port);
      if (launch && quelt::engine::launched_engine_runs(launch->process, engine_dir)) {
        (void)quelt::engine::write_engine_launch_record(engine_dir, *launch);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    marker = home / ".quelt-cli" / ".proxy-port";
    std::ofstream(marker) << listener.port();
    environment = {"HOME=" + home.string(), "PATH=/usr/bin:/bin"};
  }
  ~Fixture() {
    if (holder > 0) {
      ::kill(holder, SIGKILL);
      ::waitpid(holder, nullptr, 0);
    }
    if (holder_input >= 0) ::close(holder_input);
  }

  Listener listener;
  const quelt::testing::TempDir home_dir;
  const std::filesystem::path home = home_dir.path();
  std::filesystem::path marker;
  std::vector<std::string> environment;
  pid_t holder = -1;
  int holder_input = -1;
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

struct RunResult {
  int exit_code = -1;
  // User and system time of the child: the machine's load does not stretch
  // it the way it stretches wall-clock time.
  std::chrono::microseconds cpu{0};
};

// Runs argv to its end with stdout on /dev/null.
RunResult run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : fixture().environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return {};
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  const auto micros = [](const timeval& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
  };
  return {.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1,
          .cpu = micros(usage.ru_utime) + micros(usage.ru_stime)};
}

std::vector<std::string> proxy_port_command() { return {QUELT_CLI_PROGRAM, "proxy-port"}; }
std::vector<std::string> cat_command() { return {"/bin/cat", fixture().marker.string()}; }

void run_loop(benchmark::State& state, const std::vector<std::string>& command) {
  for (auto _ : state) {
    if (run(command).exit_code != 0) {
      state.SkipWithError("the command failed");
      break;
    }
  }
}

void BM_ProxyPortCommand(benchmark::State& state) { run_loop(state, proxy_port_command()); }
BENCHMARK(BM_ProxyPortCommand)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_CatMarker(benchmark::State& state) { run_loop(state, cat_command()); }
BENCHMARK(BM_CatMarker)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Both commands in turn, so load on the machine hits them alike. The ratio
// that the goal bounds is that of the children's CPU time; the wall-clock
// ratio is reported beside it.
void BM_ProxyPortOverCat(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  Clock::duration proxy_port_wall{};
  Clock::duration cat_wall{};
  std::chrono::microseconds proxy_port_cpu{0};
  std::chrono::microseconds cat_cpu{0};
  const auto proxy_port_args = proxy_port_command();
  const auto cat_args = cat_command();
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const RunResult a = run(proxy_port_args);
    const auto t1 = Clock::now();
    const RunResult b = run(cat_args);
    const auto t2 = Clock::now();
    if (a.exit_code != 0 || b.exit_code != 0) {
      state.SkipWithError("a command failed");
      return;
    }
    proxy_port_wall += t1 - t0;
    cat_wall += t2 - t1;
    proxy_port_cpu += a.cpu;
    cat_cpu += b.cpu;
  }
  state.counters["cpu_ratio"] =
      static_cast<double>(proxy_port_cpu.count()) / static_cast<double>(cat_cpu.count());
  state.counters["wall_ratio"] = std::chrono::duration<double>(proxy_port_wall).count() /
                                 std::chrono::duration<double>(cat_wall).count();
}
BENCHMARK(BM_ProxyPortOverCat)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);

// A data directory whose settings hold `count` Shadowsocks nodes, one
// selected, and a delay record for each in the reverse of the list's order
// (a delay test records in its own order, not the list's).
class NodeListStore {
 public:
  explicit NodeListStore(std::size_t count) {
    quelt::json::Value nodes = quelt::json::Value::array();
    std::vector<quelt::cli::NodeDelayRecord> delays;
    for (std::size_t i = 0; i < count; ++i) {
      const std::string name = "🇭🇰 香港 " + std::to_string(i);
      nodes.push_back({{"name", name},
                       {"type", "ss"},
                       {"server", "hk" + std::to_string(i) + ".example.com"},
                       {"port", 443},
                       {"cipher", "aes-128-gcm"},
                       {"password", "bench-password"}});
      delays.push_back({.name = name, .delay_ms = static_cast<std::uint32_t>(40 + i % 500)});
    }
    std::ranges::reverse(delays);
    quelt::cli::CliConfig config;
    config.nodes_json = quelt::json::dump(nodes);
    config.selected_node = "🇭🇰 香港 " + std::to_string(count / 2);
    config.node_delays = quelt::cli::node_delays_text(delays);
    ok_ = config.save(dir_.path()).has_value();
  }

  bool ok() const { return ok_; }
  std::string dir() const { return dir_.path().string(); }

 private:
  const quelt::testing::TempDir dir_;
  bool ok_ = false;
};

// Standard output goes to /dev/null while it lives.
class QuietStdout {
 public:
  QuietStdout() {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
  ~QuietStdout() {
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }

 private:
  int saved_ = -1;
};

void BM_NodeListWithDelays(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const NodeListStore store(count);
  if (!store.ok()) {
    state.SkipWithError("the settings could not be stored");
    return;
  }
  {
    const QuietStdout quiet;
    for (auto _ : state) quelt::cli::cmd_nodes(store.dir());
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_NodeListWithDelays)
    ->Arg(10'000)
    ->Arg(20'000)
    ->Arg(40'000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

// One ownership check of a port nothing listens on: both socket tables
// read once to their ends, no record looked at.
void BM_ListenerCheckWithNothingListening(benchmark::State& state) {
  const quelt::testing::DeadPort dead;
  const std::uint16_t closed_port = dead.port();
  const std::string engine_dir = (fixture().home / ".quelt-cli" / "mihomo").string();
  const auto owners = quelt::engine::record_owners_for(::getuid());
  for (auto _ : state) {
    if (quelt::engine::judge_loopback_listener(closed_port, engine_dir.c_str(), owners) !=
        quelt::engine::ListenerVerdict::Nothing) {
      state.SkipWithError("the closed port was taken meanwhile");
      break;
    }
  }
}
BENCHMARK(BM_ListenerCheckWithNothingListening)->Unit(benchmark::kMicrosecond);

}  // namespace
