/*
 * Keyed SipHash with 1-3 and 2-4 round counts, an incremental 1-3 hasher, and FNV-1a. The one-shot
 * path compresses each full 8-byte little-endian block, packs the leftover bytes into a tail and
 * finalizes. SipHasher13 gathers bytes into tail_ and compresses once eight have arrived, so the
 * same bytes split across any number of writes give the same value as siphash13. finish()
 * finalizes a copy of the state, so writing may continue after it.
 */
#include "platform/hash.h"

#include <array>
#include <bit>

namespace quelt::hash {
namespace {

using SipState = std::array<std::uint64_t, 4>;

void sip_init(SipState& v, std::uint64_t k0, std::uint64_t k1) {
  v[0] = k0 ^ 0x736f6d6570736575ULL;
  v[1] = k1 ^ 0x646f72616e646f6dULL;
  v[2] = k0 ^ 0x6c7967656e657261ULL;
  v[3] = k1 ^ 0x7465646279746573ULL;
}

void sip_round(SipState& v) {
  v[0] += v[1];
  v[1] = std::rotl(v[1], 13);
  v[1] ^= v[0];
  v[0] = std::rotl(v[0], 32);
  v[2] += v[3];
  v[3] = std::rotl(v[3], 16);
  v[3] ^= v[2];
  v[0] += v[3];
  v[3] = std::rotl(v[3], 21);
  v[3] ^= v[0];
  v[2] += v[1];
  v[1] = std::rotl(v[1], 17);
  v[1] ^= v[2];
  v[2] = std::rotl(v[2], 32);
}

void sip_compress(SipState& v, std::uint64_t m, int rounds) {
  v[3] ^= m;
  for (int i = 0; i < rounds; ++i) sip_round(v);
  v[0] ^= m;
}

// The last block: the leftover bytes with the length's low byte on top.
std::uint64_t sip_finalize(SipState v, std::uint64_t tail, std::uint64_t total_len, int c_rounds,
                           int d_rounds) {
  // The tail holds at most seven bytes, so the top byte is free; shifting by 56 keeps only the
  // length's low byte. For example, a length of 300 puts 44 there.
  sip_compress(v, tail | (total_len << 56), c_rounds);
  v[2] ^= 0xff;
  for (int i = 0; i < d_rounds; ++i) sip_round(v);
  return v[0] ^ v[1] ^ v[2] ^ v[3];
}

std::uint64_t load_le64(const unsigned char* p) {
  std::uint64_t v = 0;
  // Bytes are assembled from the highest address down, so p[0] lands in the low byte whatever the
  // host's byte order.
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

std::uint64_t siphash(std::uint64_t k0, std::uint64_t k1, std::string_view bytes, int c_rounds,
                      int d_rounds) {
  SipState v;
  sip_init(v, k0, k1);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) sip_compress(v, load_le64(p + i), c_rounds);
  std::uint64_t tail = 0;
  // For an 11-byte input, one block is compressed and bytes 8 to 10 enter the tail at shifts 0, 8
  // and 16.
  for (std::size_t j = 0; i + j < n; ++j) tail |= std::uint64_t{p[i + j]} << (8 * j);
  return sip_finalize(v, tail, n, c_rounds, d_rounds);
}

template <typename T>
T fnv1a(std::string_view bytes, T basis, T prime) {
  // An empty input returns the basis unchanged.
  T h = basis;
  for (unsigned char b : bytes) {
    h ^= b;
    h *= prime;
  }
  return h;
}

}  // namespace

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) {
  return siphash(k0, k1, bytes, 1, 3);
}

std::uint64_t siphash24(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) {
  return siphash(k0, k1, bytes, 2, 4);
}

SipHasher13::SipHasher13(std::uint64_t k0, std::uint64_t k1) { sip_init(v_, k0, k1); }

void SipHasher13::write(std::string_view bytes) {
  for (unsigned char b : bytes) {
    // tail_len_ is 0 to 7 here, because it is reset on reaching 8.
    tail_ |= std::uint64_t{b} << (8 * tail_len_);
    if (++tail_len_ == 8) {
      sip_compress(v_, tail_, 1);
      tail_ = 0;
      tail_len_ = 0;
    }
  }
  // total_len_ counts every byte ever written, including those already compressed, as finalization
  // needs.
  total_len_ += bytes.size();
}

void SipHasher13::write_u8(std::uint8_t v) {
  const char b[1] = {static_cast<char>(v)};
  write(std::string_view(b, 1));
}

void SipHasher13::write_u16(std::uint16_t v) {
  // Little-endian order: 0x1234 feeds 0x34, then 0x12.
  const char b[2] = {static_cast<char>(v), static_cast<char>(v >> 8)};
  write(std::string_view(b, 2));
}

void SipHasher13::write_u32(std::uint32_t v) {
  char b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<char>(v >> (8 * i));
  write(std::string_view(b, 4));
}

void SipHasher13::write_u64(std::uint64_t v) {
  char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<char>(v >> (8 * i));
  write(std::string_view(b, 8));
}

void SipHasher13::write_str(std::string_view text) {
  write(text);
  // The 0xFF after each string makes boundaries count: ("ab","c") feeds a b FF c FF, but
  // ("a","bc") feeds a FF b c FF.
  write_u8(0xFF);
}

std::uint64_t SipHasher13::finish() const { return sip_finalize(v_, tail_, total_len_, 1, 3); }

std::uint32_t fnv1a_32(std::string_view bytes) {
  return fnv1a<std::uint32_t>(bytes, 0x811c9dc5u, 0x01000193u);
}

std::uint64_t fnv1a_64(std::string_view bytes) {
  return fnv1a<std::uint64_t>(bytes, 0xcbf29ce484222325ULL, 0x100000001b3ULL);
}

// The 32-bit basis and prime are used in 64-bit arithmetic without reduction. Empty input gives
// the same value as fnv1a_32, but results part once products pass 32 bits.
std::uint64_t fnv1a_64_with_32bit_params(std::string_view bytes) {
  return fnv1a<std::uint64_t>(bytes, 0x811c9dc5ULL, 0x01000193ULL);
}

}  // namespace quelt::hash
