/*
 * Wraps the platform atomic file in three steps (create, write, commit) and turns the first
 * failure into an internal_unexpected error naming the step, the path and the system reason.
 */
#include "core/groups/atomic_file_write.h"

#include <fmt/format.h>

#include <string>

#include "platform/fs.h"

namespace quelt {
namespace {

CoreError step_failed(std::string_view step, const fs::Error& error,
                      const std::filesystem::path& fallback_path) {
  // The path reported by the platform error is preferred; the target is used when that path is
  // empty.
  const std::string& path = error.path.empty() ? fallback_path.native() : error.path;
  return CoreError::internal("internal_unexpected",
                             fmt::format("{} {}: {}", step, path, error.reason()));
}

}  // namespace

std::expected<void, CoreError> write_file_atomic(const std::filesystem::path& target,
                                                 std::string_view content) {
  auto file = fs::AtomicFile::create(target);
  if (!file) return std::unexpected(step_failed("create", file.error(), target));
  if (auto written = file->write(content); !written) {
    return std::unexpected(step_failed("write", written.error(), target));
  }
  if (auto committed = file->commit(); !committed) {
    // A commit that fails in fsync is reported as "sync"; any other commit failure is reported as
    // "rename".
    const bool sync = committed.error().call == "fsync";
    return std::unexpected(step_failed(sync ? "sync" : "rename", committed.error(), target));
  }
  return {};
}

}  // namespace quelt
