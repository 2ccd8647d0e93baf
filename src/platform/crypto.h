#pragma once
// Cryptographic primitives over OpenSSL 3: AES (CBC with PKCS#7, ECB, and a
// CTR mode with a 64-bit counter), SHA-256 and HMAC-SHA256, X25519, strict
// Ed25519 verification, and the operating system's random source.
//
// Keys, IVs, data and results are byte strings held in std::string. Errors
// never carry key material. All functions are thread-safe; a Sha256 object
// is used by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace quelt::crypto {

struct CryptoError {
  enum class Kind {
    InvalidKeyLength,    // `what` has `length` bytes; the algorithm wants `expected`
    InvalidIvLength,     // the IV has `length` bytes, not 16
    InvalidInputLength,  // `what` has `length` bytes; the operation wants `expected`
    BadPadding,          // CBC plaintext does not end in valid PKCS#7 padding
    InvalidKey,          // `what` is refused by the curve (not a point, small order)
    BadSignature,        // the Ed25519 equation does not hold
    RandomUnavailable,   // the OS random source failed; `reason` says why
    Library,             // an OpenSSL call (`what`) failed; `reason` is its text
  };
  Kind kind = Kind::Library;
  std::string what;
  std::size_t length = 0;
  std::string expected;  // the accepted lengths, e.g. "16, 24 or 32"
  std::string reason;

  // E.g. "AES key must be 16, 24 or 32 bytes, got 20", "bad PKCS#7 padding".
  std::string message() const;
};

template <typename T>
using Result = std::expected<T, CryptoError>;

// ---- AES. The key length picks AES-128, -192 or -256 (16, 24, 32 bytes).

// CBC with PKCS#7 padding: n bytes give 16 × (n / 16 + 1) bytes. IV: 16 bytes.
[[nodiscard]] Result<std::string> aes_cbc_encrypt(std::string_view key, std::string_view iv,
                                                  std::string_view plaintext);
// Fails with InvalidInputLength unless the ciphertext is a positive multiple
// of 16 bytes, and with BadPadding when the padding does not check out.
[[nodiscard]] Result<std::string> aes_cbc_decrypt(std::string_view key, std::string_view iv,
                                                  std::string_view ciphertext);

// ECB without padding: each 16-byte block enciphered on its own.
[[nodiscard]] Result<std::string> aes_ecb_encrypt(std::string_view key, std::string_view blocks);

// CTR with a 64-bit big-endian counter, positioned at any byte of the stream.
// Counter block j (j = 0, 1, ...) is IV bytes 0-7 unchanged followed by the
// big-endian encoding of (IV bytes 8-15 read big-endian + j) mod 2^64: the
// counter wraps within the low half and never carries into the high half.
// Keystream byte k is byte k mod 16 of AES(counter block k / 16). Returns
// `data` XORed with keystream bytes offset .. offset + data.size() - 1, so
// the same call encrypts and decrypts, and a stream appended in parts
// (each part at its own offset) equals the stream enciphered in one go.
[[nodiscard]] Result<std::string> aes_ctr64_xor(std::string_view key, std::string_view iv,
                                                std::uint64_t offset, std::string_view data);

// ---- SHA-256 and HMAC-SHA256 (results are 32 raw bytes).

[[nodiscard]] Result<std::string> sha256(std::string_view bytes);

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  // A moved-from Sha256 may only be destroyed or assigned to.
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // The digest of everything updated so far; a failure at any earlier step is
  // reported here. The object cannot be updated afterwards.
  [[nodiscard]] Result<std::string> finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

[[nodiscard]] Result<std::string> hmac_sha256(std::string_view key, std::string_view data);

// ---- X25519 (RFC 7748). Keys and secrets are 32 raw bytes.

struct X25519KeyPair {
  std::string private_key;  // 32 random bytes as drawn (clamping happens inside X25519)
  std::string public_key;
};

[[nodiscard]] Result<X25519KeyPair> x25519_generate();
[[nodiscard]] Result<std::string> x25519_public_key(std::string_view private_key);
// Fails with InvalidKey when the peer key is of small order (all-zero secret).
[[nodiscard]] Result<std::string> x25519_shared_secret(std::string_view private_key,
                                                       std::string_view peer_public_key);

// ---- Ed25519 (RFC 8032) strict verification. Succeeds only when the public
// key is a 32-byte valid point encoding of large order, the signature is 64
// bytes whose R half is not of small order and whose S half is below the group
// order, and the signature holds for the message.
[[nodiscard]] Result<void> ed25519_verify(std::string_view public_key, std::string_view message,
                                          std::string_view signature);

// ---- Randomness from the operating system (getrandom).

[[nodiscard]] Result<std::string> random_bytes(std::size_t count);
// A random version 4 UUID as 36 lower-case characters, 8-4-4-4-12 hex digits.
[[nodiscard]] Result<std::string> uuid_v4();

// Random version 4 UUIDs as uuid_v4() gives them, drawn from one buffer of
// operating-system randomness: a reader naming thousands of nodes makes a few
// system calls instead of one per node. The buffer starts at one UUID's
// worth and doubles with each refill up to 4 KiB, so a batch used once costs
// what uuid_v4() does. One owner; not thread-safe.
class UuidBatch {
 public:
  [[nodiscard]] Result<std::string> next();

 private:
  std::string pool_;
  std::size_t used_ = 0;
  std::size_t refill_ = 16;
};

}  // namespace quelt::crypto
