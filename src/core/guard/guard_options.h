#pragma once
// What the device guard takes from its surroundings, given once in the
// core's creation options: the Unix clock, the pause between heartbeat
// cycles, the report URL race's deadline, the public IP services and the
// root under which the machine's fingerprint files are read. Tests shrink
// the pauses, move the clock and point the services and files at their own.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "core/health/public_ip.h"

namespace quelt {

// Unix time in seconds of the system clock.
[[nodiscard]] std::int64_t system_unix_seconds();

struct GuardOptions {
  // The current Unix time in seconds (may be negative on a broken clock).
  std::function<std::int64_t()> unix_now = &system_unix_seconds;
  // The pause between cycles; none: the configured interval.
  std::optional<std::chrono::milliseconds> cycle_wait{};
  // How long the report URL race waits for a first answer.
  std::chrono::milliseconds race_deadline{std::chrono::seconds(3)};
  // The public IP services, asked in order, and each request's limit.
  std::vector<PublicIpProvider> ip_providers = default_public_ip_providers();
  std::chrono::seconds ip_timeout{3};
  // "/etc/machine-id" and "/sys/class/net/*/address" are read under it.
  std::filesystem::path fingerprint_root{"/"};
};

}  // namespace quelt
