/*
 * Finds the system tools the engine code runs and starts them. from_system_dirs looks each name up
 * in kSystemToolDirs alone and stores an empty path for a missing one. EngineTools::run turns a
 * path and its arguments into an argv for the record's runner. An empty path stops with a NotFound
 * error, so a missing tool never reaches the runner.
 */
#include "engine/engine_tools.h"

#include <optional>
#include <utility>

namespace quelt::engine {
namespace {

// An absent tool becomes an empty path, not an error here; run reports it later.
std::filesystem::path system_tool(std::string_view name) {
  std::optional<std::filesystem::path> found = process::find_in_path(name, kSystemToolDirs);
  return found ? std::move(*found) : std::filesystem::path();
}

}  // namespace

process::Result<process::Output> run_tool_process(const std::vector<std::string>& argv,
                                                  const process::SpawnOptions& options) {
  return process::run(argv, options, kToolTimeout, kToolOutputMaxBytes);
}

EngineTools EngineTools::from_system_dirs() {
  return EngineTools{.lsof = system_tool("lsof"),
                     .sh = system_tool("sh"),
                     .sudo = system_tool("sudo"),
                     .kill = system_tool("kill"),
                     .modprobe = system_tool("modprobe"),
                     .mknod = system_tool("mknod")};
}

process::Result<process::Output> EngineTools::run(const std::filesystem::path& program,
                                                  std::span<const std::string> args,
                                                  const process::SpawnOptions& options) const {
  if (program.empty()) {
    return std::unexpected(process::Error{.kind = process::Error::Kind::NotFound,
                                          .call = "spawn",
                                          .path = {},
                                          .code = 0,
                                          .detail = "tool not found in system directories"});
  }
  // For example, sudo at /usr/bin/sudo with args {"-n", "true"} gives {"/usr/bin/sudo", "-n",
  // "true"}.
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(program.native());
  argv.insert(argv.end(), args.begin(), args.end());
  // The call goes through the runner field, so a test's runner sees exactly this argv.
  return runner(argv, options);
}

}  // namespace quelt::engine
