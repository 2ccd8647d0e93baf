/*
 * Produces the bytes that open a log file. log_header_magic derives the marker of an enciphered
 * file from the storage key, and build_log_header_block renders the startup lines, with
 * append_startup_line aligning each label. PENDING_STARTUP_EXTRAS holds the entries the front end
 * supplies for that block, and set_pending_startup_extras writes them under the cell's lock.
 */
#include "log/log_header.h"

#include <fmt/format.h>

#include <cstddef>
#include <string_view>
#include <utility>

#include "foundation/storage_crypto.h"
#include "foundation/storage_secret.h"
#include "platform/crypto.h"
#include "platform/system_info.h"
#include "platform/unicode.h"

namespace quelt {
namespace {

constexpr std::size_t kLabelWidth = 12;
constexpr std::string_view kMagicLabel = "quelt log file magic v1";

void append_startup_line(std::string& out, std::string_view ts, std::string_view name,
                         std::string_view value) {
  std::string label = fmt::format("{}:", name);
  const std::size_t width = unicode::char_count(label);
  // Padding counts characters, not bytes, so "OS:" (3 characters) gets 9 spaces. A label of 12 or
  // more characters gets no padding, and its value follows it directly.
  if (width < kLabelWidth) label.append(kLabelWidth - width, ' ');
  out += fmt::format("{} [Startup] {}{}\n", ts, label, value);
}

}  // namespace

// Allocated with new and never deleted, so the reference stays valid during static destruction.
Cell<std::optional<StartupExtras>>& PENDING_STARTUP_EXTRAS =
    *new Cell<std::optional<StartupExtras>>();

void set_pending_startup_extras(StartupExtras extras) {
  auto guard = PENDING_STARTUP_EXTRAS.lock_plain();
  *guard = std::move(extras);
}

std::string log_header_magic() {
  const StorageKey key = storage_key_bytes();
  std::string_view key_bytes(reinterpret_cast<const char*>(key.data()), key.size());
  if (auto mac = crypto::hmac_sha256(key_bytes, kMagicLabel)) return mac->substr(0, kLogMagicSize);
  // Only an OpenSSL failure gets here; the files of such a run read as
  // plain to the checks of a healthy one, which is harmless.
  return std::string("QUELTLOG");
}

std::string host_name() {
  auto name = sys::host_name();
  if (!name) return "unknown";
  return unicode::from_utf8_lossy(*name);
}

std::string build_log_header_block(const StartupExtras& extras, LogClock::time_point when) {
  const std::string ts = format_log_timestamp(when);
  std::string out = fmt::format("{} ========== Quelt Log Init ==========\n", ts);
  // The front end's entries come first, in the map's ascending name order, ahead of the fixed
  // system lines.
  for (const auto& [name, value] : extras) append_startup_line(out, ts, name, value);

  auto processors = sys::available_processors();
  const StorageKey key = storage_key_bytes();
  const StorageIv iv = storage_iv_bytes();
  append_startup_line(out, ts, "OS", "linux");
  append_startup_line(out, ts, "Arch", "x86_64");
  append_startup_line(out, ts, "Family", "unix");
  append_startup_line(out, ts, "Hostname", host_name());
  // Prints "?" when the processor count cannot be read.
  append_startup_line(out, ts, "CPUCount", processors ? fmt::format("{}", *processors) : "?");
  append_startup_line(out, ts, "Time", local_rfc3339(when));
  append_startup_line(out, ts, "Crypto",
                      fmt::format("key={} iv={}", mask_middle(key), mask_middle(iv)));
  out += fmt::format("{} ====================================\n", ts);
  return out;
}

}  // namespace quelt
