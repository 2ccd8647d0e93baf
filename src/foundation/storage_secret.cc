#include "foundation/storage_secret.h"

#include <cstddef>
#include <string_view>

#include "foundation/hex_text.h"
#include "foundation/storage_secret_tables.h"
#include "platform/crypto.h"

namespace quelt {
namespace {

// Undoes the generator: byte j of the two tables XORed together and with a
// term of j, rotated right by a per-position amount, lands at position
// (j * stride + offset) mod size.
template <std::size_t N>
std::array<std::uint8_t, N> assemble(const std::uint8_t (&table_a)[N],
                                     const std::uint8_t (&table_b)[N], std::size_t stride,
                                     std::size_t offset) {
  std::array<std::uint8_t, N> out{};
  for (std::size_t j = 0; j < N; ++j) {
    const auto term = static_cast<std::uint8_t>((j * 157 + 91) & 0xff);
    const auto mixed = static_cast<std::uint8_t>(table_a[j] ^ table_b[j] ^ term);
    const unsigned rotation = static_cast<unsigned>((j * 3) % 7 + 1);
    const auto value = static_cast<std::uint8_t>((mixed >> rotation) | (mixed << (8 - rotation)));
    out[(j * stride + offset) % N] = value;
  }
  return out;
}

static_assert(sizeof(storage_secret::kStorageKeyTableA) == std::tuple_size_v<StorageKey>);
static_assert(sizeof(storage_secret::kStorageIvTableA) == std::tuple_size_v<StorageIv>);

}  // namespace

StorageKey storage_key_bytes() {
  return assemble(storage_secret::kStorageKeyTableA, storage_secret::kStorageKeyTableB,
                  storage_secret::kStorageKeyStride, storage_secret::kStorageKeyOffset);
}

StorageIv storage_iv_bytes() {
  return assemble(storage_secret::kStorageIvTableA, storage_secret::kStorageIvTableB,
                  storage_secret::kStorageIvStride, storage_secret::kStorageIvOffset);
}

bool is_custom_key() {
  const StorageKey key = storage_key_bytes();
  const std::string hex =
      lower_hex(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
  const auto digest = crypto::sha256(hex);
  // A digest that cannot be computed tells nothing; report the default.
  if (!digest) return false;
  return lower_hex(*digest) != storage_secret::kDefaultKeyHexSha256;
}

}  // namespace quelt
