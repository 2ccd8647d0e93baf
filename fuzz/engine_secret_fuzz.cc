// The controller secret file lies in the user's data directory, where
// anything may have replaced it: whatever it holds, reading it must not
// crash, and a record it yields carries exactly the secret form we issue.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/controller_secret.h"
#include "fuzz/fuzz_target.h"

QUELT_FUZZ_TARGET(engine_secret_fuzz) {
  const auto record = quelt::engine::parse_controller_secret(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (record && (record->secret.size() != 64 ||
                 record->secret.find_first_not_of("0123456789abcdef") != std::string_view::npos)) {
    std::abort();
  }
  return 0;
}
