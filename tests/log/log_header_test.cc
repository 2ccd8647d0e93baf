/*
 * Checks the startup block written at the head of a log file and the magic that marks enciphered
 * files. TZ is pinned to UTC0 and tzset() is called so every timestamp text is fixed. Each block
 * line starts with the local timestamp. The caller's entries come first, then seven system lines
 * between the banner lines. The magic is tested for length, stability and absence from the storage
 * key bytes.
 */
#include "log/log_header.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/storage_crypto.h"
#include "foundation/storage_secret.h"
#include "log/log_test_support.h"
#include "platform/system_info.h"
#include "support/env_guard.h"

namespace quelt {
namespace {

TEST(LogHeaderBlock, ListsEntriesThenTheSevenSystemLines) {
  testing::EnvGuard tz("TZ", "UTC0");
  ::tzset();
  // 1'714'979'289'012 ms after the epoch is 2024-05-06 07:08:09.012 UTC, hence ts.
  const auto when = LogClock::time_point(std::chrono::milliseconds(1'714'979'289'012));
  const std::string ts = "2024-05-06 07:08:09.012";
  // The expected block lists ABCDEFGHIJKL ahead of App, not in the order given here.
  const StartupExtras extras = {{"App", "Brenmor Net v0.1.0"}, {"ABCDEFGHIJKL", "twelve"}};

  // The processor count can be unknown, in which case the line reads "?".
  auto processors = sys::available_processors();
  // Labels are padded so that name and colon fill 12 columns: "App:" gets 8 spaces, while the
  // 12-letter name plus colon is already 13 wide and gets none.
  const std::vector<std::string> expected = {
      ts + " ========== Quelt Log Init ==========",
      ts + " [Startup] ABCDEFGHIJKL:twelve",
      ts + " [Startup] App:        Brenmor Net v0.1.0",
      ts + " [Startup] OS:         linux",
      ts + " [Startup] Arch:       x86_64",
      ts + " [Startup] Family:     unix",
      ts + " [Startup] Hostname:   " + host_name(),
      ts + " [Startup] CPUCount:   " + (processors ? std::to_string(*processors) : "?"),
      ts + " [Startup] Time:       2024-05-06T07:08:09.012+00:00",
      ts + " [Startup] Crypto:     key=" + mask_middle(storage_key_bytes()) +
          " iv=" + mask_middle(storage_iv_bytes()),
      ts + " ====================================",
  };
  const std::string block = build_log_header_block(extras, when);
  EXPECT_EQ(testing::split_lines(block), expected);
  // split_lines drops an empty last piece, so the final line feed is checked separately.
  EXPECT_TRUE(block.ends_with("\n"));
}

TEST(LogHeaderMagic, IsEightStableBytesThatDoNotShowTheKey) {
  const std::string magic = log_header_magic();
  ASSERT_EQ(magic.size(), 8u);
  EXPECT_EQ(log_header_magic(), magic);
  const StorageKey key = storage_key_bytes();
  const std::string key_text(reinterpret_cast<const char*>(key.data()), key.size());
  // The magic must not appear anywhere inside the raw key bytes.
  EXPECT_EQ(key_text.find(magic), std::string::npos);
}

TEST(HostName, IsTheSystemsNameOrUnknown) {
  auto raw = sys::host_name();
  // When the system lookup fails, host_name() gives "unknown".
  EXPECT_EQ(host_name(), raw ? *raw : "unknown");
  EXPECT_FALSE(host_name().empty());
}

}  // namespace
}  // namespace quelt
