#include "foundation/storage_secret.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "foundation/hex_text.h"
#include "support/temp_dir.h"

namespace quelt {
namespace {

template <class Bytes>
std::string hex_of(const Bytes& bytes) {
  return lower_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

TEST(StorageSecret, AssemblesTheConfiguredValues) {
  EXPECT_EQ(hex_of(storage_key_bytes()), QUELT_TEST_STORAGE_KEY_HEX);
  EXPECT_EQ(hex_of(storage_iv_bytes()), QUELT_TEST_STORAGE_IV_HEX);
  EXPECT_EQ(is_custom_key(), QUELT_TEST_STORAGE_KEY_IS_CUSTOM);
}

// The generated tables must not hold either value in any plain form.
TEST(StorageSecret, GeneratedTablesHoldNoValueWhole) {
  const std::string tables = testing::read_text_file(QUELT_TEST_SECRET_TABLES);
  ASSERT_FALSE(tables.empty());
  for (const std::string_view hex : {QUELT_TEST_STORAGE_KEY_HEX, QUELT_TEST_STORAGE_IV_HEX}) {
    SCOPED_TRACE(hex);
    EXPECT_EQ(tables.find(hex), std::string::npos);
    // Nor as a run of byte literals, from its first four bytes on.
    std::string literals;
    for (std::size_t i = 0; i < 8; i += 2) {
      literals += "0x" + std::string(hex.substr(i, 2)).erase(0, hex[i] == '0' ? 1 : 0) + ", ";
    }
    EXPECT_EQ(tables.find(literals), std::string::npos);
  }
}

}  // namespace
}  // namespace quelt
