/*
 * Reads the core's cached delay-test settings into the parameters a test starts from, and scales
 * measured delays down for display and comparison. delay_test_params copies the settings out under
 * the cell's lock first, then normalizes the URL. Normalizing swaps the plain-HTTP built-in probe
 * for the HTTPS default and warns once about any other plain-HTTP URL.
 */
#include "core/health/delay_test_params.h"

#include <algorithm>
#include <limits>
#include <mutex>

#include "core/quelt_core.h"
#include "foundation/named_lock.h"
#include "foundation/redact.h"
#include "platform/ascii_text.h"
#include "platform/log.h"
#include "platform/unicode.h"

namespace quelt {
namespace {

constexpr std::string_view kTarget = "proxy_ffi::quelt_core::speed_test";

void warn_plain_http_probe(QueltCore& core, std::string_view url) {
  // The once-flag lives in the core's statics, so only the first plain-HTTP URL seen is logged,
  // whichever URL comes later.
  std::call_once(core.statics().plain_http_probe_warned, [url] {
    log::warn(kTarget, "[测速] 探测点是明文 http，读数可能被运营商中间件就地应答",
              {{"url", std::string(redact_sensitive(url))}});
  });
}

}  // namespace

std::string normalize_delay_test_url(QueltCore& core, std::string_view url) {
  const std::string_view trimmed = unicode::trim(url);
  // Trimmed text is compared case-insensitively, but the untrimmed input is returned and logged.
  if (ascii::iequals(trimmed, kPlainHttpDelayTestUrl)) return std::string(kDefaultDelayTestUrl);
  if (trimmed.size() >= 7 && ascii::iequals(trimmed.substr(0, 7), "http://")) {
    warn_plain_http_probe(core, url);
  }
  return std::string(url);
}

DelayTestParams delay_test_params(QueltCore& core) {
  // The copy releases the lock at the end of this statement, before normalization may log.
  DelayTestSettings settings = *lock_recover(core.cached_delay_test, "cached_delay_test");
  DelayTestParams params;
  // Only an empty URL gets the default directly; a whitespace-only URL is not empty, so it goes
  // through normalization and comes back unchanged.
  params.test_url = settings.test_url.empty() ? std::string(kDefaultDelayTestUrl)
                                              : normalize_delay_test_url(core, settings.test_url);
  params.reduction_percent = settings.delay_reduction_percent.value_or(0);
  params.method_type = settings.method;
  return params;
}

std::uint32_t reduce_delay_ms(std::uint32_t delay_ms, std::uint32_t percent) {
  if (delay_ms == std::numeric_limits<std::uint32_t>::max() || percent == 0) return delay_ms;
  // The 64-bit product cannot overflow. For example, delay 250 at 30% gives (7500 + 50) / 100 = 75
  // off, so 175 is returned; at 150% the percent is capped to 100 and the cut equals the delay.
  const std::uint64_t cut =
      (std::uint64_t{delay_ms} * std::min(percent, std::uint32_t{100}) + 50) / 100;
  // A cut that reaches the delay yields 1, and so does a delay of 0 with any nonzero percent.
  return cut < delay_ms ? static_cast<std::uint32_t>(delay_ms - cut) : 1;
}

std::string_view delay_test_method_name(DelayTestMethod method) {
  switch (method) {
    case DelayTestMethod::Http:
      return "Http";
    case DelayTestMethod::Https:
      return "Https";
    case DelayTestMethod::Ping:
      return "Ping";
  }
  // Reached only for a value outside the three enumerators.
  return "Http";
}

}  // namespace quelt
