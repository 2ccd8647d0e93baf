// A remote configuration body and a DNS-over-HTTPS answer come from servers
// we do not control: any bytes must come out as JSON text or a reason,
// never a crash or a hang. The input is read both ways.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_target.h"
#include "platform/json.h"
#include "resilience/config_body.h"
#include "resilience/doh_answer.h"

QUELT_FUZZ_TARGET(resilience_remote_config_fuzz) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto config = quelt::resilience::try_decrypt(text)) {
    // What passes must be JSON.
    if (!quelt::json::parse(*config)) __builtin_trap();
  }
  if (auto urls = quelt::resilience::config_urls_from_doh_answer(text)) {
    for (const auto& url : *urls) {
      if (url.size() < 4 || !url.starts_with("http")) __builtin_trap();
    }
  }
  return 0;
}
