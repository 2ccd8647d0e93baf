// Texts the device guard reads from outside: the appManage section of the
// operator's configuration, the report endpoint's verdict (plain or
// encrypted), the cached account object, the public IP services' answers
// and RFC 3339 expiry times. Any text must give a value or an error, never
// a crash or a hang; what the readers promise about their results holds.
//
// Input: the first byte picks the reader; the rest is the text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/guard/app_manage_config.h"
#include "core/guard/heartbeat_loop.h"
#include "core/guard/heartbeat_request.h"
#include "core/health/public_ip.h"
#include "fuzz/fuzz_target.h"
#include "platform/json.h"
#include "platform/time_text.h"

namespace quelt::fuzz::core_guard_inputs_fuzz {

void read_config(std::string_view text) {
  auto value = quelt::json::parse(text);
  if (!value) return;
  const quelt::AppManageConfig config = quelt::read_app_manage_config(*value);
  if (config.interval_secs < quelt::kGuardIntervalFloorSecs ||
      config.interval_secs > quelt::kGuardIntervalCeilingSecs ||
      config.report_urls.size() > quelt::kMaxReportUrls) {
    std::abort();
  }
  (void)quelt::read_app_manage_encryption(*value);
  (void)quelt::guard_os_version(*value);
  for (const std::string& host : quelt::report_hosts(config.report_urls)) {
    if (host.empty() || host.size() > 253) std::abort();
  }
}

void read_public_ip(std::string_view text) {
  for (auto parser : {&quelt::parse_geoip_json, &quelt::parse_ip_json, &quelt::parse_trace_lines,
                      &quelt::parse_plain_ip}) {
    auto info = parser(text);
    if (info && info->ip.empty()) std::abort();
  }
}

}  // namespace quelt::fuzz::core_guard_inputs_fuzz

QUELT_FUZZ_TARGET(core_guard_inputs_fuzz) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 6) {
    case 0:
      read_config(text);
      break;
    case 1: {
      auto section = quelt::extract_json_sub_object(text, "deviceLimit");
      if (section && !quelt::json::parse(*section)) std::abort();
      (void)quelt::app_manage_status_is_disabled(text);
      break;
    }
    case 2:
      (void)quelt::read_heartbeat_answer(text, "");
      (void)quelt::read_heartbeat_answer(text, "0123456789abcdef0123456789abcdef");
      break;
    case 3:
      (void)quelt::parse_user_info_cache(text);
      break;
    case 4:
      read_public_ip(text);
      break;
    case 5: {
      const auto when = quelt::time_text::parse_rfc3339(text);
      const auto seconds = quelt::time_text::parse_rfc3339_unix_seconds(text);
      if (when && (!seconds || quelt::time_text::unix_seconds(*when) != *seconds)) std::abort();
      break;
    }
  }
  return 0;
}
