#pragma once
// The system programs the engine code runs besides the engine itself:
// `lsof` (who listens on a port), `sh` (the detach log's size watchdog),
// and for TUN mode `sudo` (always with "-n"), `kill` (run under sudo),
// `modprobe` and `mknod` (the TUN device repair as root), with the runner
// that starts them.
//
// This code may run as root, so the programs are looked up only in the
// fixed system directories, never along PATH. Tests fill the record with
// their own scripts or runner. Plain data: copy it freely; `run` may be
// called from any thread.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "platform/process.h"

namespace quelt::engine {

// Where the tools are looked up, in this order.
inline constexpr std::string_view kSystemToolDirs = "/usr/sbin:/usr/bin:/sbin:/bin";

// Longest a tool may run before it is killed: they normally end within
// milliseconds, and a stuck one must not hang an engine start.
inline constexpr std::chrono::seconds kToolTimeout{10};

// Output kept per stream of a tool run: a PID list is a few bytes, and a
// tool gone wild must not fill our memory.
inline constexpr std::size_t kToolOutputMaxBytes = 1024 * 1024;

// Runs argv to completion (argv[0] an absolute path) and returns its exit
// status and output.
using ToolRunner = std::function<process::Result<process::Output>(
    const std::vector<std::string>& argv, const process::SpawnOptions& options)>;

// The production runner: process::run with kToolTimeout and kToolOutputMaxBytes.
[[nodiscard]] process::Result<process::Output> run_tool_process(
    const std::vector<std::string>& argv, const process::SpawnOptions& options);

struct EngineTools {
  // Absolute paths; empty when the machine has no such program.
  std::filesystem::path lsof{};
  std::filesystem::path sh{};
  std::filesystem::path sudo{};
  std::filesystem::path kill{};
  std::filesystem::path modprobe{};
  std::filesystem::path mknod{};
  ToolRunner runner = run_tool_process;

  // The machine's programs from kSystemToolDirs.
  static EngineTools from_system_dirs();

  // Runs `program` with `args`. A program that is missing (empty path) gives
  // process::Error::Kind::NotFound without starting anything.
  [[nodiscard]] process::Result<process::Output> run(
      const std::filesystem::path& program, std::span<const std::string> args,
      const process::SpawnOptions& options = {}) const;
};

}  // namespace quelt::engine
