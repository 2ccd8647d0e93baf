#pragma once
// Non-cryptographic hashes whose exact values are part of stored names and
// tags, so they must match published vectors bit for bit.
//
// SipHash-c-d here is the 64-bit SipHash of Aumasson and Bernstein with the
// 128-bit key given as two little-endian 64-bit halves (k0 = key bytes 0-7).
// SipHash-1-3 with keys (0, 0) is the hasher behind Rust's DefaultHasher;
// SipHasher13 reproduces its streaming interface, including how Rust feeds a
// str (its bytes, then one 0xFF byte) and integers (little-endian bytes).
//
// All functions are pure; a hasher object is not shared between threads.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quelt::hash {

[[nodiscard]] std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view bytes);
[[nodiscard]] std::uint64_t siphash24(std::uint64_t k0, std::uint64_t k1, std::string_view bytes);

// Incremental SipHash-1-3: the result depends only on the concatenation of
// everything written, not on how it was split into calls.
class SipHasher13 {
 public:
  SipHasher13() : SipHasher13(0, 0) {}
  SipHasher13(std::uint64_t k0, std::uint64_t k1);

  void write(std::string_view bytes);
  void write_u8(std::uint8_t v);
  void write_u16(std::uint16_t v);  // little-endian, as Rust's Hash for u16
  void write_u32(std::uint32_t v);
  void write_u64(std::uint64_t v);
  // Rust's Hash for str: the UTF-8 bytes followed by the byte 0xFF.
  void write_str(std::string_view text);

  // May be called more than once; writing may continue afterwards.
  [[nodiscard]] std::uint64_t finish() const;

 private:
  std::array<std::uint64_t, 4> v_;
  std::uint64_t tail_ = 0;       // pending bytes, little-endian
  std::size_t tail_len_ = 0;     // 0..7
  std::uint64_t total_len_ = 0;  // bytes written so far
};

// FNV-1a, 32-bit: offset basis 0x811c9dc5, prime 0x01000193.
[[nodiscard]] std::uint32_t fnv1a_32(std::string_view bytes);
// FNV-1a, 64-bit: offset basis 0xcbf29ce484222325, prime 0x100000001b3.
[[nodiscard]] std::uint64_t fnv1a_64(std::string_view bytes);
// The 32-bit offset basis and prime run in 64-bit wrapping arithmetic. This
// is neither 32- nor 64-bit FNV-1a: the upper half holds the carries of the
// 64-bit products (the low 32 bits equal fnv1a_32). Stored file names are
// built from it, so it must never change.
[[nodiscard]] std::uint64_t fnv1a_64_with_32bit_params(std::string_view bytes);

}  // namespace quelt::hash
