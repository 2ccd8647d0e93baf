/*
 * Works out which account this run acts for from the real uid and the SUDO_UID variable.
 */
#include "engine/invoking_account.h"

#include <charconv>

#include "platform/process.h"
#include "platform/system_info.h"

namespace quelt::engine {

std::uint32_t invoking_uid(std::uint32_t real_uid, std::optional<std::string_view> sudo_uid) {
  if (real_uid != 0 || !sudo_uid) return real_uid;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(sudo_uid->data(), sudo_uid->data() + sudo_uid->size(), value);
  // A partial parse falls back to the real uid: "1000x" stops early, so root stays root.
  if (ec != std::errc() || end != sudo_uid->data() + sudo_uid->size()) return real_uid;
  return value;
}

std::uint32_t invoking_uid() {
  return invoking_uid(process::real_uid(), sys::environment_text("SUDO_UID"));
}

}  // namespace quelt::engine
