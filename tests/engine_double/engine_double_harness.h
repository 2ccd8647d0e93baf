#pragma once
// Runs the stand-in engine the way the program runs mihomo: linked as
// `mihomo` into a directory put first on the child's PATH, started by that
// name with "-f - -d DIR" and the configuration written to its standard
// input. Collects what it prints, line by line, on a thread of its own.
// Destroying the object kills the engine (if it still runs) and reaps it.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/http.h"
#include "platform/process.h"
#include "support/free_port.h"  // the ports tests give the engines they start
#include "support/temp_dir.h"

namespace quelt::testing {

inline constexpr std::chrono::milliseconds kWaitLimit = std::chrono::seconds(15);

class EngineDouble {
 public:
  using Env = std::vector<std::pair<std::string, std::string>>;

  // Starts the engine; fails the current test (and returns null) when it
  // cannot be started or takes no configuration. Its "-d" folder is
  // `engine_dir` (an engine of that data directory, as the launch records
  // judge it), else one of its own.
  static std::unique_ptr<EngineDouble> start(std::string_view config, Env env = {},
                                             const std::filesystem::path& engine_dir = {});
  ~EngineDouble();
  EngineDouble(const EngineDouble&) = delete;
  EngineDouble& operator=(const EngineDouble&) = delete;

  // Waits until a printed line contains `needle`; returns that line, or
  // empty when none came within the limit or output ended first.
  std::optional<std::string> wait_for_line(std::string_view needle,
                                           std::chrono::milliseconds limit = kWaitLimit);
  std::vector<std::string> lines() const;

  pid_t pid() const { return child_->pid(); }
  void signal(int signal_number);
  // The exit status, once the engine has ended within the limit.
  std::optional<process::ExitStatus> wait_exit(std::chrono::milliseconds limit = kWaitLimit);
  // The exit status when the engine has already ended; never waits.
  std::optional<process::ExitStatus> exited();

 private:
  EngineDouble() = default;
  void read_output(process::PipeReader reader);

  TempDir dir_;
  std::optional<process::Child> child_;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;  // guarded by mu_
  bool output_ended_ = false;       // guarded by mu_
};

// Sends one request to the engine's control API on 127.0.0.1:port; a body,
// when given, goes as JSON. `secret` empty: no Authorization header.
std::expected<http::HttpResponse, http::HttpError> api_request(std::uint16_t port,
                                                               std::string method,
                                                               std::string_view path,
                                                               std::string_view secret,
                                                               std::string body = {});

}  // namespace quelt::testing
