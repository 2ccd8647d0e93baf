#pragma once
// One heartbeat: the POST that describes the logged-in account and this
// device to the operator's report endpoint, and the device-limit verdict it
// answers with. The body and the path travel encrypted unless the guard's
// encryption settings switch that off; the answer is decrypted with the same
// key whatever the switches say, and a plain JSON answer passes unchanged.
// The storage key, tried on every answer, ships in the program: the
// encryption obscures the report and its answer, it authenticates neither.
//
// No User-Agent is sent. The body is never logged; URLs are logged through
// redact_sensitive, the application id through mask_secret (also inside a
// plain report path).

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/guard/app_manage_config.h"

namespace quelt::runtime {
class Runtime;
}

namespace quelt {

// What the endpoint says about this account on this device.
struct HeartbeatVerdict {
  bool allowed = true;
  bool force_block = false;
  std::uint64_t online_count = 0;
  std::uint64_t device_limit = 0;
  std::string message{};
  std::string matched_rule{};

  bool operator==(const HeartbeatVerdict&) const = default;
};

// The last encrypted body, reused while the same text is encrypted with the
// same key again. Owned by the loop.
struct HeartbeatBodyCache {
  std::string key{};  // FNV-1a of the body text and of the key text
  std::string ciphertext{};
};

// Everything a heartbeat reports, besides the URL it goes to.
struct HeartbeatReport {
  std::string report_prefix{};
  std::string app_id{};
  std::string app_version{};
  std::string os_version{};
  std::string public_ip{};
  bool report_ip = false;
  // The JSON object of the logged-in account (cached_user_info).
  std::string user_info{};
  std::optional<std::string> selected_node{};
  std::string hardware_fingerprint{};
  AppManageRuntimeConfig encryption{};
  // Unix seconds of this cycle.
  std::int64_t now = 0;
};

// Races the report URLs (select_fastest_url with `race_deadline`), then
// send_heartbeat to the winner.
[[nodiscard]] std::expected<HeartbeatVerdict, std::string> heartbeat_once(
    runtime::Runtime& runtime, const std::vector<std::string>& report_urls,
    std::chrono::milliseconds race_deadline, const HeartbeatReport& report,
    std::optional<HeartbeatBodyCache>& body_cache, std::stop_token stop = {});

// Builds, sends and reads one heartbeat to `base_url`. Error texts:
// "用户未登录（token 为空），跳过心跳上报", "panel_url 或 email 为空，跳过心跳",
// "hardware_fingerprint 未注入或 auto-detect 失败，跳过心跳",
// "AES encrypt failed: {}", "Path encrypt failed: {}",
// "Path b64 decode failed: {}", "HTTP client build failed: {}",
// "HTTP request failed: {}", "Read response failed: {}" (also for an
// answer above 1 MiB), "HTTP {}: {}" (a status other than 200 and at most
// 200 bytes of the body), then read_heartbeat_answer's.
// A new encryption replaces `body_cache` before the request is sent.
[[nodiscard]] std::expected<HeartbeatVerdict, std::string> send_heartbeat(
    const HeartbeatReport& report, std::string_view base_url,
    std::optional<HeartbeatBodyCache>& body_cache, std::stop_token stop = {});

// The verdict of an answer body: trimmed, passed through
// decrypt_for_storage_with_override_key with `key` (a plain JSON answer
// passes unchanged; one that no key opens becomes ""), read as a JSON object
// whose missing or mistyped members take their defaults. Fails only when the
// decrypted text is not JSON ("Parse response JSON failed: {} (raw: {})").
[[nodiscard]] std::expected<HeartbeatVerdict, std::string> read_heartbeat_answer(
    std::string_view body, std::string_view key);

// The report URLs a heartbeat body travels to in clear: none while the body
// is encrypted, else those whose scheme (as the URL parser reads it, in
// lower case) is "http".
[[nodiscard]] std::vector<std::string> clear_http_report_urls(
    const AppManageRuntimeConfig& encryption, const std::vector<std::string>& report_urls);

}  // namespace quelt
