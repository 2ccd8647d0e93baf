/*
 * Wraps OpenSSL's EVP interface and the getrandom system call in functions that report failures as
 * a CryptoError inside Result. Each public function checks key, IV and input lengths first. It
 * also clears the thread's OpenSSL error queue before calling in, so a failure's reason comes from
 * that call alone; the queue is drained again whenever a library error is turned into a
 * CryptoError. OpenSSL objects live in unique_ptr with matching free functions. The CTR helper
 * builds its keystream from ECB, Ed25519 verification screens small-order points before OpenSSL
 * sees them, and UuidBatch hands out identifiers from a pool of random bytes.
 */
#include "platform/crypto.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

namespace quelt::crypto {
namespace {

// The AES block size in bytes; it is also the required IV length and the slack reserved in
// run_cipher for one padding block.
constexpr std::size_t kBlock = 16;

// These deleters let the unique_ptr aliases below free each OpenSSL object on every return path,
// early error returns included.
struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter>;

// OpenSSL takes unsigned char pointers; these reinterpret a string's bytes without copying them.
const unsigned char* bytes_of(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* bytes_of(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// The reason of the most recent OpenSSL failure on this thread; drains the
// queue so a later call does not report a stale reason.
std::string take_openssl_reason() {
  // ERR_get_error pops the oldest entry first, so the loop keeps the last one popped, the newest.
  // An empty queue gives code 0 and the text "unknown error".
  unsigned long code = ERR_get_error();
  unsigned long last = code;
  while (code != 0) {
    last = code;
    code = ERR_get_error();
  }
  if (last == 0) return "unknown error";
  // ERR_error_string_n truncates the text to fit the 256-byte buffer and terminates it.
  char buf[256];
  ERR_error_string_n(last, buf, sizeof buf);
  return buf;
}

// Fields not given stay empty or zero; message() reads only the fields its kind uses.
CryptoError make_error(CryptoError::Kind kind, std::string_view what = {}, std::size_t length = 0,
                       std::string reason = {}) {
  CryptoError e;
  e.kind = kind;
  e.what = std::string(what);
  e.length = length;
  e.reason = std::move(reason);
  return e;
}

// Takes the reason at once, so it must be called right after the failing OpenSSL call and before
// anything that clears the queue.
CryptoError library_error(std::string_view call) {
  return make_error(CryptoError::Kind::Library, call, 0, take_openssl_reason());
}

// expected is the allowed length as text, such as "16, 24 or 32"; message() shows it beside the
// actual length.
CryptoError length_error(CryptoError::Kind kind, std::string_view what, std::size_t length,
                         std::string_view expected) {
  CryptoError e = make_error(kind, what, length);
  e.expected = std::string(expected);
  return e;
}

enum class Mode { Cbc, Ecb };

// The key length picks the AES variant: 16 bytes give AES-128, 24 give AES-192 and 32 give
// AES-256. Any other length fails before a cipher is chosen.
Result<const EVP_CIPHER*> aes_cipher(std::string_view key, Mode mode) {
  switch (key.size()) {
    case 16:
      return mode == Mode::Cbc ? EVP_aes_128_cbc() : EVP_aes_128_ecb();
    case 24:
      return mode == Mode::Cbc ? EVP_aes_192_cbc() : EVP_aes_192_ecb();
    case 32:
      return mode == Mode::Cbc ? EVP_aes_256_cbc() : EVP_aes_256_ecb();
    default:
      return std::unexpected(
          length_error(CryptoError::Kind::InvalidKeyLength, "AES key", key.size(), "16, 24 or 32"));
  }
}

enum class Direction { Encrypt, Decrypt };

// One pass of EVP_Cipher{Init,Update,Final}; `pad` selects PKCS#7.
Result<std::string> run_cipher(const EVP_CIPHER* cipher, std::string_view key, std::string_view iv,
                               std::string_view in, Direction dir, bool pad) {
  // Cleared first so a reason left by an earlier, unrelated failure on this thread is not reported
  // for this call.
  ERR_clear_error();
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::unexpected(library_error("EVP_CIPHER_CTX_new"));
  const int enc = dir == Direction::Encrypt ? 1 : 0;
  // An empty IV is passed as null; the ECB and CTR paths pass an empty one, since ECB takes none.
  if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, bytes_of(key),
                        iv.empty() ? nullptr : bytes_of(iv), enc) != 1) {
    return std::unexpected(library_error("EVP_CipherInit_ex"));
  }
  // With padding off, the input must be whole blocks; the ECB and CTR callers guarantee that.
  EVP_CIPHER_CTX_set_padding(ctx.get(), pad ? 1 : 0);

  // Update plus Final write at most the input length plus one block, the PKCS#7 block added when
  // encrypting, so 16 bytes of slack suffice; afterwards the string is trimmed to written + tail.
  std::string out(in.size() + kBlock, '\0');
  int written = 0;
  if (EVP_CipherUpdate(ctx.get(), bytes_of(out), &written, bytes_of(in),
                       static_cast<int>(in.size())) != 1) {
    return std::unexpected(library_error("EVP_CipherUpdate"));
  }
  int tail = 0;
  if (EVP_CipherFinal_ex(ctx.get(), bytes_of(out) + written, &tail) != 1) {
    // On padded decryption, a failing Final means the last block does not end in valid PKCS#7
    // padding, which a wrong key or IV also causes. That case is reported as BadPadding with the
    // queue cleared, not as a library reason.
    if (dir == Direction::Decrypt && pad) {
      ERR_clear_error();
      return std::unexpected(make_error(CryptoError::Kind::BadPadding));
    }
    return std::unexpected(library_error("EVP_CipherFinal_ex"));
  }
  out.resize(static_cast<std::size_t>(written + tail));
  return out;
}

Result<void> check_iv(std::string_view iv) {
  if (iv.size() != kBlock) {
    return std::unexpected(length_error(CryptoError::Kind::InvalidIvLength, "IV", iv.size(), "16"));
  }
  return {};
}

// Big-endian: the counter lives in IV bytes 8 to 15, most significant byte first.
std::uint64_t load_be64(const char* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

// Writes v with its most significant byte at p[0], the inverse of load_be64.
void store_be64(char* p, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
}

// Small-order points of edwards25519 by their y coordinate (the sign bit of
// x ignored), including the non-canonical encodings p and p + 1 of 0 and 1.
// A key or R equal to one of these lets a forged signature pass the plain
// verification equation; OpenSSL does not refuse them, so we do.
constexpr std::array<std::array<unsigned char, 32>, 7> kSmallOrderY = {{
    {0x00},  // y = 0 (order 4)
    {0x01},  // y = 1 (the identity)
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4,
     0x89, 0xf2, 0xef, 0x98, 0xf0, 0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6,
     0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b,
     0x76, 0x0d, 0x10, 0x67, 0x0f, 0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39,
     0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0xee, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
}};

// Precondition: encoding holds at least 32 bytes, which both callers check or cut to. Clearing bit
// 7 of byte 31 drops the sign bit of x, so each table entry matches both signs.
bool has_small_order(std::string_view encoding) {
  std::array<unsigned char, 32> y;
  std::memcpy(y.data(), encoding.data(), 32);
  y[31] &= 0x7f;
  return std::find(kSmallOrderY.begin(), kSmallOrderY.end(), y) != kSmallOrderY.end();
}

// Only the length is checked here; a refusal by OpenSSL becomes a Library error.
Result<Pkey> x25519_private(std::string_view private_key) {
  if (private_key.size() != 32) {
    return std::unexpected(length_error(CryptoError::Kind::InvalidKeyLength, "X25519 private key",
                                        private_key.size(), "32"));
  }
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, bytes_of(private_key), 32));
  if (!key) return std::unexpected(library_error("EVP_PKEY_new_raw_private_key"));
  return key;
}

}  // namespace

// The text depends on the fields make_error and length_error filled; for example, a 20-byte AES
// key reads "AES key must be 16, 24 or 32 bytes, got 20".
std::string CryptoError::message() const {
  switch (kind) {
    case Kind::InvalidKeyLength:
    case Kind::InvalidIvLength:
    case Kind::InvalidInputLength:
      return fmt::format("{} must be {} bytes, got {}", what, expected, length);
    case Kind::BadPadding:
      return "bad PKCS#7 padding";
    case Kind::InvalidKey:
      return fmt::format("{} is not a usable key", what);
    case Kind::BadSignature:
      return "signature verification failed";
    case Kind::RandomUnavailable:
      return fmt::format("OS random source failed: {}", reason);
    case Kind::Library:
      return fmt::format("{} failed: {}", what, reason);
  }
  // Reached only for a kind value outside the enumerators.
  return "crypto failure";
}

Result<std::string> aes_cbc_encrypt(std::string_view key, std::string_view iv,
                                    std::string_view plaintext) {
  // The key length is checked before the IV, so a call with both wrong reports the key.
  auto cipher = aes_cipher(key, Mode::Cbc);
  if (!cipher) return std::unexpected(std::move(cipher.error()));
  if (auto ok = check_iv(iv); !ok) return std::unexpected(std::move(ok.error()));
  return run_cipher(*cipher, key, iv, plaintext, Direction::Encrypt, true);
}

Result<std::string> aes_cbc_decrypt(std::string_view key, std::string_view iv,
                                    std::string_view ciphertext) {
  auto cipher = aes_cipher(key, Mode::Cbc);
  if (!cipher) return std::unexpected(std::move(cipher.error()));
  if (auto ok = check_iv(iv); !ok) return std::unexpected(std::move(ok.error()));
  // Checked here so that an empty or truncated ciphertext gets InvalidInputLength; otherwise the
  // padded decrypt path in run_cipher would report it as BadPadding.
  if (ciphertext.empty() || ciphertext.size() % kBlock != 0) {
    return std::unexpected(length_error(CryptoError::Kind::InvalidInputLength, "ciphertext",
                                        ciphertext.size(), "a positive multiple of 16"));
  }
  return run_cipher(*cipher, key, iv, ciphertext, Direction::Decrypt, true);
}

// No padding is added, so the output has exactly the input's length; an empty input passes, since
// zero is a multiple of 16.
Result<std::string> aes_ecb_encrypt(std::string_view key, std::string_view blocks) {
  auto cipher = aes_cipher(key, Mode::Ecb);
  if (!cipher) return std::unexpected(std::move(cipher.error()));
  if (blocks.size() % kBlock != 0) {
    return std::unexpected(length_error(CryptoError::Kind::InvalidInputLength, "ECB input",
                                        blocks.size(), "a multiple of 16"));
  }
  return run_cipher(*cipher, key, {}, blocks, Direction::Encrypt, false);
}

// XORs data with the AES-CTR keystream starting at byte offset of the stream, so encryption and
// decryption are the same call and any slice can be processed on its own. Each counter block is IV
// bytes 0 to 7 followed by the big-endian sum of IV bytes 8 to 15 and the block index, wrapping
// modulo 2^64 within that half.
Result<std::string> aes_ctr64_xor(std::string_view key, std::string_view iv, std::uint64_t offset,
                                  std::string_view data) {
  auto cipher = aes_cipher(key, Mode::Ecb);
  if (!cipher) return std::unexpected(std::move(cipher.error()));
  if (auto ok = check_iv(iv); !ok) return std::unexpected(std::move(ok.error()));

  // The counter blocks are built here and enciphered with ECB, because
  // OpenSSL's CTR mode carries into the IV's upper half on wrap-around.
  const std::uint64_t counter_base = load_be64(iv.data() + 8);
  // Starts as a copy of data and is XORed in place; empty data comes back empty without
  // enciphering anything.
  std::string out(data);
  constexpr std::size_t kChunkBlocks = 256;
  std::string counters;
  std::size_t done = 0;
  // Works in chunks of at most 256 blocks so the counter buffer stays bounded. Example: offset 20
  // with 40 bytes gives first_block 1, skip 4, take 40 and 3 blocks; counters base+1 to base+3 are
  // enciphered, and data byte i is XORed with keystream byte 4 + i.
  while (done < data.size()) {
    const std::uint64_t pos = offset + done;
    const std::uint64_t first_block = pos / kBlock;
    const std::size_t skip = static_cast<std::size_t>(pos % kBlock);
    // Only the first chunk can start mid-block; it covers skip fewer bytes, so a later chunk
    // always begins on a block boundary.
    const std::size_t take = std::min(data.size() - done, kChunkBlocks * kBlock - skip);
    const std::size_t blocks = (skip + take + kBlock - 1) / kBlock;
    counters.assign(blocks * kBlock, '\0');
    for (std::size_t b = 0; b < blocks; ++b) {
      char* block = counters.data() + b * kBlock;
      std::memcpy(block, iv.data(), 8);
      store_be64(block + 8, counter_base + first_block + b);
    }
    auto stream = run_cipher(*cipher, key, {}, counters, Direction::Encrypt, false);
    if (!stream) return std::unexpected(std::move(stream.error()));
    for (std::size_t i = 0; i < take; ++i) out[done + i] ^= (*stream)[skip + i];
    done += take;
  }
  return out;
}

// failure holds the first error, after which update does nothing and finish returns it; finished
// makes a second finish an error instead of reusing a finalised context.
struct Sha256::Impl {
  MdCtx ctx;
  std::optional<CryptoError> failure;
  bool finished = false;
};

// Construction itself does not report failure: a setup error is kept in failure and surfaces from
// finish().
Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  ERR_clear_error();
  impl_->ctx.reset(EVP_MD_CTX_new());
  if (!impl_->ctx) {
    impl_->failure = library_error("EVP_MD_CTX_new");
  } else if (EVP_DigestInit_ex(impl_->ctx.get(), EVP_sha256(), nullptr) != 1) {
    impl_->failure = library_error("EVP_DigestInit_ex");
  }
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view bytes) {
  // Input after a failure or after finish is dropped silently; the caller learns of it only
  // through finish.
  if (impl_->failure || impl_->finished) return;
  if (EVP_DigestUpdate(impl_->ctx.get(), bytes.data(), bytes.size()) != 1) {
    impl_->failure = library_error("EVP_DigestUpdate");
  }
}

Result<std::string> Sha256::finish() {
  if (impl_->failure) return std::unexpected(*impl_->failure);
  if (impl_->finished) {
    return std::unexpected(
        make_error(CryptoError::Kind::Library, "Sha256::finish", 0, "digest already finished"));
  }
  // Set before EVP_DigestFinal_ex, so even a failed finish cannot be retried.
  impl_->finished = true;
  std::string digest(32, '\0');
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(impl_->ctx.get(), bytes_of(digest), &len) != 1 || len != 32) {
    return std::unexpected(library_error("EVP_DigestFinal_ex"));
  }
  return digest;
}

// One-shot form; any error from construction or update comes back from finish.
Result<std::string> sha256(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish();
}

// Clears the queue itself because it builds no Sha256; it fails when HMAC returns null or a length
// other than 32.
Result<std::string> hmac_sha256(std::string_view key, std::string_view data) {
  ERR_clear_error();
  std::string mac(32, '\0');
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), bytes_of(data), data.size(),
           bytes_of(mac), &len) == nullptr ||
      len != 32) {
    return std::unexpected(library_error("HMAC"));
  }
  return mac;
}

// Loads the private key into OpenSSL and reads back its raw public half, which must be exactly 32
// bytes.
Result<std::string> x25519_public_key(std::string_view private_key) {
  auto key = x25519_private(private_key);
  if (!key) return std::unexpected(std::move(key.error()));
  std::string pub(32, '\0');
  std::size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key->get(), bytes_of(pub), &len) != 1 || len != 32) {
    return std::unexpected(library_error("EVP_PKEY_get_raw_public_key"));
  }
  return pub;
}

// Draws 32 random bytes as the private key and derives the public key from them; a failure in
// either step is passed through.
Result<X25519KeyPair> x25519_generate() {
  auto secret = random_bytes(32);
  if (!secret) return std::unexpected(std::move(secret.error()));
  auto pub = x25519_public_key(*secret);
  if (!pub) return std::unexpected(std::move(pub.error()));
  return X25519KeyPair{.private_key = std::move(*secret), .public_key = std::move(*pub)};
}

// The private key's length is checked before the peer's, so a call with both wrong reports the
// private key.
Result<std::string> x25519_shared_secret(std::string_view private_key,
                                         std::string_view peer_public_key) {
  auto key = x25519_private(private_key);
  if (!key) return std::unexpected(std::move(key.error()));
  if (peer_public_key.size() != 32) {
    return std::unexpected(length_error(CryptoError::Kind::InvalidKeyLength, "X25519 public key",
                                        peer_public_key.size(), "32"));
  }
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, bytes_of(peer_public_key), 32));
  if (!peer) return std::unexpected(library_error("EVP_PKEY_new_raw_public_key"));
  PkeyCtx ctx(EVP_PKEY_CTX_new(key->get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1) {
    return std::unexpected(library_error("EVP_PKEY_derive_init"));
  }
  if (EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1) {
    return std::unexpected(library_error("EVP_PKEY_derive_set_peer"));
  }
  std::string secret(32, '\0');
  std::size_t len = secret.size();
  // OpenSSL refuses an all-zero result, which only a small-order peer gives.
  if (EVP_PKEY_derive(ctx.get(), bytes_of(secret), &len) != 1 || len != 32) {
    // Any failure of the derivation, OpenSSL's refusal included, is reported as an unusable peer
    // key, not as a library error.
    ERR_clear_error();
    return std::unexpected(make_error(CryptoError::Kind::InvalidKey, "X25519 public key"));
  }
  return secret;
}

// Succeeds only when every check passes. The order decides which error a bad input yields: key
// length, signature length, a small-order key (InvalidKey), a small-order R (BadSignature), key
// parsing, then OpenSSL's verification.
Result<void> ed25519_verify(std::string_view public_key, std::string_view message,
                            std::string_view signature) {
  if (public_key.size() != 32) {
    return std::unexpected(length_error(CryptoError::Kind::InvalidKeyLength, "Ed25519 public key",
                                        public_key.size(), "32"));
  }
  if (signature.size() != 64) {
    return std::unexpected(length_error(CryptoError::Kind::InvalidInputLength, "Ed25519 signature",
                                        signature.size(), "64"));
  }
  if (has_small_order(public_key)) {
    return std::unexpected(make_error(CryptoError::Kind::InvalidKey, "Ed25519 public key"));
  }
  // The first 32 signature bytes encode the point R; the last 32 are S, which is left to OpenSSL.
  if (has_small_order(signature.substr(0, 32))) {
    return std::unexpected(make_error(CryptoError::Kind::BadSignature));
  }
  ERR_clear_error();
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes_of(public_key), 32));
  // A refusal by OpenSSL to accept the bytes as a key is reported as InvalidKey; the queue is
  // cleared because no reason is kept.
  if (!key) {
    ERR_clear_error();
    return std::unexpected(make_error(CryptoError::Kind::InvalidKey, "Ed25519 public key"));
  }
  MdCtx ctx(EVP_MD_CTX_new());
  // Ed25519 runs through EVP_DigestVerify in one shot, so no digest is named and the message is
  // passed whole.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return std::unexpected(library_error("EVP_DigestVerifyInit"));
  }
  // OpenSSL checks S < L, decodes A and R, and compares the recomputed R
  // byte for byte, so non-canonical encodings fail here.
  const int rc = EVP_DigestVerify(ctx.get(), bytes_of(signature), signature.size(),
                                  bytes_of(message), message.size());
  // Cleared on both outcomes so a failed check leaves no stale reason for the thread's next call.
  ERR_clear_error();
  if (rc != 1) return std::unexpected(make_error(CryptoError::Kind::BadSignature));
  return {};
}

// getrandom may return fewer bytes than asked, so the loop repeats until count bytes are filled.
// EINTR retries, and any other errno fails with its strerror text. A count of 0 returns an empty
// string with no system call.
Result<std::string> random_bytes(std::size_t count) {
  std::string out(count, '\0');
  std::size_t filled = 0;
  while (filled < count) {
    const ssize_t n = getrandom(out.data() + filled, count - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(
          make_error(CryptoError::Kind::RandomUnavailable, "getrandom", 0, std::strerror(errno)));
    }
    filled += static_cast<std::size_t>(n);
  }
  return out;
}

// A fresh batch per call, so each id costs a new random draw at the batch's first refill size.
Result<std::string> uuid_v4() { return UuidBatch().next(); }

Result<std::string> UuidBatch::next() {
  constexpr std::size_t kUuidBytes = 16;
  constexpr std::size_t kMaxRefill = 4096;
  // When fewer than 16 unused bytes remain, the leftover is dropped and a new pool of refill_
  // bytes replaces it. refill_ then doubles, up to 4096, so a long-lived batch makes fewer system
  // calls.
  if (used_ + kUuidBytes > pool_.size()) {
    auto fresh = random_bytes(refill_);
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    pool_ = std::move(*fresh);
    used_ = 0;
    refill_ = std::min(refill_ * 2, kMaxRefill);
  }
  const std::string_view b = std::string_view(pool_).substr(used_, kUuidBytes);
  used_ += kUuidBytes;
  static constexpr char kHex[] = "0123456789abcdef";
  // Written into a text of its final length: readers draw one id per node.
  std::string text(36, '-');
  // at skips indexes 8, 13, 18 and 23 before bytes 4, 6, 8 and 10, leaving the '-' there; 16 bytes
  // give 32 hex digits plus 4 dashes, 36 characters.
  std::size_t at = 0;
  for (std::size_t i = 0; i < kUuidBytes; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) ++at;
    auto v = static_cast<unsigned char>(b[i]);
    // Forcing byte 6's high nibble to 4 makes character 14 always '4'; forcing byte 8's top bits
    // to 10 makes character 19 one of 8, 9, a or b.
    if (i == 6) v = static_cast<unsigned char>((v & 0x0f) | 0x40);  // version 4
    if (i == 8) v = static_cast<unsigned char>((v & 0x3f) | 0x80);  // RFC 4122 variant
    text[at++] = kHex[v >> 4];
    text[at++] = kHex[v & 0x0f];
  }
  return text;
}

}  // namespace quelt::crypto
