#pragma once
// The device guard's configuration: the `deviceLimit` object of the
// application configuration (called "appManage" in log texts), read into the
// guard's own records. Readers never fail: a value of the wrong type takes
// the field's default. Also the small JSON helpers of the guard's start and
// status texts.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelt {

inline constexpr std::uint64_t kGuardIntervalFloorSecs = 15;
// Longer intervals would overflow the loop's timer.
inline constexpr std::uint64_t kGuardIntervalCeilingSecs = 2147483647;
inline constexpr std::uint64_t kGuardDefaultIntervalSecs = 60;
// One race probe runs per report URL.
inline constexpr std::size_t kMaxReportUrls = 16;

struct AppManageConfig {
  bool enabled = false;
  // Absolute http(s) URLs with a host, as written, at most kMaxReportUrls.
  std::vector<std::string> report_urls{};
  std::string report_prefix{};
  // kGuardIntervalFloorSecs to kGuardIntervalCeilingSecs.
  std::uint64_t interval_secs = kGuardDefaultIntervalSecs;
  bool report_ip = false;
};

// The heartbeat's encryption settings (`encryption`).
struct AppManageRuntimeConfig {
  std::string key{};             // as written; only a 32-byte ASCII key is used as such
  bool encryption_path = true;   // the report path travels encrypted
  bool encryption_param = true;  // the body travels encrypted
};

// `enabled`: true/false, a non-negative integer above 0, or the texts "1"
// and "true" (ASCII case ignored). `reportUrl`: one string taken whole, or
// the strings of an array; entries that are not absolute http(s) URLs with
// a host, and those past kMaxReportUrls, are dropped with one WARN.
// `reportPrefix`: a string. `intervalSeconds`: a non-negative integer,
// raised to the floor (one DEBUG line) and lowered to the ceiling.
// `reportIp`: a boolean.
[[nodiscard]] AppManageConfig read_app_manage_config(const nlohmann::json& value);

// `encryption.key`, `encryption.encryptionPath`, `encryption.encryptionParam`;
// WARN when the key is neither empty nor 32 bytes long.
[[nodiscard]] AppManageRuntimeConfig read_app_manage_encryption(const nlohmann::json& value);

// `osVersionOverride` when it is a non-empty string, else "Linux".
[[nodiscard]] std::string guard_os_version(const nlohmann::json& value);

// The host names of the report URLs that the engine routes DIRECT, in
// order, repeats kept: each URL's host as the URL parser reads it, in lower
// case; a URL that does not parse, IP literals, empty hosts and anything
// but a DNS name (1 to 253 bytes of letters, digits, "-" and ".") give
// nothing.
[[nodiscard]] std::vector<std::string> report_hosts(const std::vector<std::string>& report_urls);

// The compact JSON text of the member `key` when `json_text` is an object
// and that member is an object; none otherwise.
[[nodiscard]] std::optional<std::string> extract_json_sub_object(std::string_view json_text,
                                                                 std::string_view key);

// True exactly for a JSON object whose `status` is the string "disabled".
[[nodiscard]] bool app_manage_status_is_disabled(std::string_view json_text);

}  // namespace quelt
