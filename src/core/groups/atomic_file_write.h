#pragma once
// The core's whole-file replacement for its small shared files (the remote
// rule store and body cache, the remote-rules breaker record): the store
// writer of the platform layer (owner-only, synced, renamed over the
// target, nothing left behind on failure) with its failure turned into the
// core's error.
//
// Blocking; thread-safe. The target's directory must exist.

#include <expected>
#include <filesystem>
#include <string_view>

#include "foundation/core_error.h"

namespace quelt {

// internal_unexpected on failure, with the failing step logged as the
// detail: "create {}: {}", "write {}: {}", "sync {}: {}" or "rename {}: {}"
// (path, system error).
[[nodiscard]] std::expected<void, CoreError> write_file_atomic(const std::filesystem::path& target,
                                                               std::string_view content);

}  // namespace quelt
