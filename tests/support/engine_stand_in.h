#pragma once
// A process that the judgement of launch records counts as an engine this
// program launched for an engine folder: its command line carries
// "-d ENGINE_DIR" after the program's own argument, as every engine launch
// does. It is a POSIX shell waiting on its standard input, a pipe this
// object holds, so it never outlives the test; it runs as the test's
// account. Whatever file it was started from may be replaced or removed
// afterwards without changing what it is.
//
// It may also be handed this test process's listener on a loopback port:
// the socket is then one of its descriptors, as a recorded engine's
// listener is the engine's, while this process goes on serving it.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"

namespace quelt::testing {

class EngineStandIn {
 public:
  struct Options {
    // The program: /bin/sh or a copy of it.
    std::filesystem::path shell = "/bin/sh";
    // This process's listener on 127.0.0.1:held_port, handed over; 0: none.
    std::uint16_t held_port = 0;
    // SIGTERM ignored from the start (a shell keeps a signal it was started
    // ignoring ignored).
    bool ignores_term = false;
    // The supplementary groups it runs in (setgroups(2): the test must run
    // as root); empty: the test's own.
    std::vector<gid_t> groups{};
  };

  // Returns once the program runs; check started().
  explicit EngineStandIn(const std::filesystem::path& engine_dir)
      : EngineStandIn(engine_dir, Options{}) {}
  EngineStandIn(const std::filesystem::path& engine_dir, Options options);
  ~EngineStandIn();  // SIGKILL and reap
  EngineStandIn(const EngineStandIn&) = delete;
  EngineStandIn& operator=(const EngineStandIn&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Not ended (an ended one is reaped on the way).
  bool running();
  // How it ended, once it has within the limit.
  std::optional<process::ExitStatus> wait_exit(
      std::chrono::milliseconds limit = std::chrono::seconds(15));

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;  // the write end of its standard input
  std::optional<process::ExitStatus> ended_;
};

// `binary` (the stand-in engine, or anything started as an engine is)
// started for `engine_dir` as every engine launch passes it ("-f - -d
// ENGINE_DIR"), once /proc shows it. Its configuration is never sent: it
// waits on its standard input until killed (the handle kills it at the
// latest). Empty, with a test failure, when it could not be started.
std::optional<process::Child> engine_awaiting_config(const std::filesystem::path& binary,
                                                     const std::filesystem::path& engine_dir);

// Sends `signal` to `pid` and waits (bounded) until it has taken effect:
// the process has ended (a zombie counts), unless it ignores the signal.
// For a stop under test whose pauses do not really pass.
void signal_and_await(pid_t pid, int signal);

// Whether this test process holds a listening socket on the TCP port.
bool this_process_listens_on(std::uint16_t port);

// The arguments of a stand-in for a program started by other means (as
// another account, testing::ForeignProcess): a shell launched for
// `engine_dir` that runs until it is killed.
std::vector<std::string> stand_in_arguments(const std::filesystem::path& engine_dir);

}  // namespace quelt::testing
