/*
 * Checks the crypto wrappers against fixed vectors and round trips. The coverage spans AES-CBC
 * with PKCS#7 padding, a 64-bit-counter CTR mode that can start at any byte offset, raw ECB,
 * SHA-256 (one-shot and incremental) and HMAC-SHA-256. It also covers X25519 agreement, strict
 * Ed25519 verification, random bytes and version-4 UUIDs. Outputs are compared as lowercase hex,
 * and failures by CryptoError kind and message text.
 */
#include "platform/crypto.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "support/unhex.h"

namespace quelt::crypto {
namespace {

using testing::unhex;

// Lowercase hex, high nibble first, so outputs compare directly with the vector strings.
std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// NIST SP 800-38A, F.2 (CBC) and F.5 (CTR): the same four plaintext blocks.
const std::string kNistPlain = unhex(
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");

// One AES key size with its expected CBC and CTR ciphertexts for kNistPlain.
struct NistRow {
  const char* name;
  const char* key;
  const char* cbc;
  const char* ctr;
};
const NistRow kNistRows[] = {
    {"AES-128", "2b7e151628aed2a6abf7158809cf4f3c",
     "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
     "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7",
     "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
     "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee"},
    {"AES-192", "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
     "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a"
     "571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd",
     "1abc932417521ca24f2b0459fe7e6e0b090339ec0aa6faefd5ccc2c6f4ce8e94"
     "1e36b26bd1ebc670d1bd1d665620abf74f78a7f6d29809585a97daec58c6b050"},
    {"AES-256", "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
     "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b",
     "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
     "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6"},
};
const std::string kCbcIv = unhex("000102030405060708090a0b0c0d0e0f");
const std::string kCtrIv = unhex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");

TEST(AesCbc, NistVectorsWithPkcs7Block) {
  for (const auto& row : kNistRows) {
    SCOPED_TRACE(row.name);
    const std::string key = unhex(row.key);
    auto ct = aes_cbc_encrypt(key, kCbcIv, kNistPlain);
    ASSERT_TRUE(ct) << ct.error().message();
    // 64 aligned bytes get one whole block of padding after the vector.
    ASSERT_EQ(ct->size(), 80u);
    // Only the 64 vector bytes are compared; the padding block is checked by decrypting back to
    // kNistPlain.
    EXPECT_EQ(hex(ct->substr(0, 64)), row.cbc);
    auto pt = aes_cbc_decrypt(key, kCbcIv, *ct);
    ASSERT_TRUE(pt) << pt.error().message();
    EXPECT_EQ(*pt, kNistPlain);
  }
}

TEST(AesCbc, PaddingLengthsAndErrors) {
  const std::string key(32, 'k');
  const std::string iv(16, 'i');
  // The size is 16 * (n / 16 + 1): 0 and 15 give 16, while 16 and 17 give 32, so aligned input
  // gains a full block.
  for (std::size_t n : {0u, 1u, 15u, 16u, 17u}) {
    SCOPED_TRACE(n);
    auto ct = aes_cbc_encrypt(key, iv, std::string(n, 'x'));
    ASSERT_TRUE(ct);
    EXPECT_EQ(ct->size(), 16 * (n / 16 + 1));
  }
  auto ct = aes_cbc_encrypt(key, iv, "secret text");
  ASSERT_TRUE(ct);

  struct Row {
    const char* name;
    std::string key;
    std::string iv;
    std::string ciphertext;
    CryptoError::Kind kind;
    const char* message;
  };
  // The wrong key yields a last block whose padding fails the check, so it shows up as BadPadding.
  const Row rows[] = {
      {"key length", std::string(20, 'k'), iv, *ct, CryptoError::Kind::InvalidKeyLength,
       "AES key must be 16, 24 or 32 bytes, got 20"},
      {"iv length", key, std::string(15, 'i'), *ct, CryptoError::Kind::InvalidIvLength,
       "IV must be 16 bytes, got 15"},
      {"ragged", key, iv, ct->substr(0, 15), CryptoError::Kind::InvalidInputLength,
       "ciphertext must be a positive multiple of 16 bytes, got 15"},
      {"empty", key, iv, "", CryptoError::Kind::InvalidInputLength,
       "ciphertext must be a positive multiple of 16 bytes, got 0"},
      {"wrong key", std::string(32, 'K'), iv, *ct, CryptoError::Kind::BadPadding,
       "bad PKCS#7 padding"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = aes_cbc_decrypt(row.key, row.iv, row.ciphertext);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, row.kind);
    EXPECT_EQ(r.error().message(), row.message);
  }
}

TEST(AesCtr64, NistVectorsAtEveryOffset) {
  for (const auto& row : kNistRows) {
    SCOPED_TRACE(row.name);
    const std::string key = unhex(row.key);
    // The third argument is the byte offset into the keystream, which fixes both the counter block
    // and the position inside it.
    auto whole = aes_ctr64_xor(key, kCtrIv, 0, kNistPlain);
    ASSERT_TRUE(whole) << whole.error().message();
    EXPECT_EQ(hex(*whole), row.ctr);
    // Appending part by part at file offsets gives the same stream.
    std::string parts;
    for (std::size_t at = 0; at < kNistPlain.size();) {
      // Lengths cycle 1, 2, 4 (at % 7 + 1 at at = 0, 1, 3, 7, 8, 10, ...), so the parts start and
      // end inside blocks.
      const std::size_t len = std::min<std::size_t>(at % 7 + 1, kNistPlain.size() - at);
      auto part = aes_ctr64_xor(key, kCtrIv, at, kNistPlain.substr(at, len));
      ASSERT_TRUE(part);
      parts += *part;
      at += len;
    }
    EXPECT_EQ(hex(parts), row.ctr);
  }
}

TEST(AesCtr64, CounterWrapsWithinTheLowHalf) {
  const std::string key = unhex(kNistRows[0].key);
  const std::string iv = unhex("0011223344556677ffffffffffffffff");
  // XOR with zeros returns the bare keystream: block 0 uses the all-ones low half, and block 1
  // wraps that half to zero.
  auto ks = aes_ctr64_xor(key, iv, 0, std::string(32, '\0'));
  ASSERT_TRUE(ks);
  // Block 1 is the high half unchanged and a counter of zero: no carry.
  auto expected = aes_ecb_encrypt(key, unhex("0011223344556677ffffffffffffffff"
                                             "00112233445566770000000000000000"));
  ASSERT_TRUE(expected);
  EXPECT_EQ(hex(*ks), hex(*expected));
}

// Starting at offset 3 leaves every block boundary unaligned. Restarting at 5003 must reproduce
// the tail, and a second pass restores the data because XOR undoes itself.
TEST(AesCtr64, LongStreamAcrossInternalChunks) {
  const std::string key(16, 'k');
  const std::string iv(16, '\x01');
  const std::string data(10000, 'd');
  auto whole = aes_ctr64_xor(key, iv, 3, data);
  ASSERT_TRUE(whole);
  auto tail = aes_ctr64_xor(key, iv, 3 + 5000, data.substr(5000));
  ASSERT_TRUE(tail);
  EXPECT_EQ(whole->substr(5000), *tail);
  auto back = aes_ctr64_xor(key, iv, 3, *whole);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, data);
}

TEST(AesEcb, RefusesPartialBlocks) {
  auto r = aes_ecb_encrypt(std::string(16, 'k'), "short");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "ECB input must be a multiple of 16 bytes, got 5");
}

// One byte per update must match the one-shot digest. A second finish fails, so a Sha256 object
// serves one message only.
TEST(Sha256, PublishedVectorsOneShotAndIncremental) {
  struct Row {
    std::string input;
    const char* digest;
  };
  const Row rows[] = {
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.input);
    auto one = sha256(row.input);
    ASSERT_TRUE(one);
    EXPECT_EQ(hex(*one), row.digest);
    Sha256 h;
    for (char c : row.input) h.update(std::string_view(&c, 1));
    auto inc = h.finish();
    ASSERT_TRUE(inc);
    EXPECT_EQ(hex(*inc), row.digest);
    EXPECT_FALSE(h.finish());
  }
}

TEST(HmacSha256, Rfc4231Case2) {
  auto mac = hmac_sha256("Jefe", "what do ya want for nothing?");
  ASSERT_TRUE(mac);
  EXPECT_EQ(hex(*mac), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(X25519, Rfc7748AliceAndBob) {
  const std::string alice =
      unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const std::string bob = unhex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  auto alice_pub = x25519_public_key(alice);
  auto bob_pub = x25519_public_key(bob);
  ASSERT_TRUE(alice_pub && bob_pub);
  EXPECT_EQ(hex(*alice_pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex(*bob_pub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const char* shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  auto k1 = x25519_shared_secret(alice, *bob_pub);
  auto k2 = x25519_shared_secret(bob, *alice_pub);
  ASSERT_TRUE(k1 && k2);
  EXPECT_EQ(hex(*k1), shared);
  EXPECT_EQ(hex(*k2), shared);
}

// Two fresh pairs must differ and agree on their shared secret. An all-zero peer key and a 31-byte
// private key are refused, each with its own message.
TEST(X25519, GeneratedPairsAgreeAndBadPeersFail) {
  auto a = x25519_generate();
  auto b = x25519_generate();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->private_key.size(), 32u);
  EXPECT_NE(a->private_key, b->private_key);
  EXPECT_EQ(x25519_public_key(a->private_key).value(), a->public_key);
  EXPECT_EQ(x25519_shared_secret(a->private_key, b->public_key).value(),
            x25519_shared_secret(b->private_key, a->public_key).value());

  auto zero_peer = x25519_shared_secret(a->private_key, std::string(32, '\0'));
  ASSERT_FALSE(zero_peer);
  EXPECT_EQ(zero_peer.error().message(), "X25519 public key is not a usable key");
  auto short_key = x25519_public_key(std::string(31, 'k'));
  ASSERT_FALSE(short_key);
  EXPECT_EQ(short_key.error().message(), "X25519 private key must be 32 bytes, got 31");
}

struct Ed25519Vector {
  const char* name;
  const char* public_key;
  const char* message;
  const char* signature;
};
// RFC 8032 section 7.1, tests 1 to 3.
const Ed25519Vector kEd25519[] = {
    {"test 1", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
     "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"test 2", "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
     "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"test 3", "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
     "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

// One extra message byte fails with BadSignature. Flipping one bit of the signature or of the key
// only has to fail, with any kind.
TEST(Ed25519, Rfc8032VectorsVerifyAndTamperingFails) {
  for (const auto& v : kEd25519) {
    SCOPED_TRACE(v.name);
    const std::string key = unhex(v.public_key);
    const std::string msg = unhex(v.message);
    const std::string sig = unhex(v.signature);
    EXPECT_TRUE(ed25519_verify(key, msg, sig));

    std::string bad_msg = msg + "x";
    EXPECT_EQ(ed25519_verify(key, bad_msg, sig).error().kind, CryptoError::Kind::BadSignature);
    std::string bad_sig = sig;
    bad_sig[10] ^= 0x01;
    EXPECT_FALSE(ed25519_verify(key, msg, bad_sig));
    std::string bad_key = key;
    bad_key[0] ^= 0x01;
    EXPECT_FALSE(ed25519_verify(bad_key, msg, sig));
  }
}

// Adds the group order L to the little-endian scalar S: the same value mod L
// in a non-canonical encoding, which strict verification refuses.
std::string with_s_plus_order(std::string sig) {
  static const std::string kOrder =
      unhex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  // S occupies bytes 32 to 63, least significant first, and is added byte by byte with carry. Any
  // carry out of byte 63 is dropped.
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    carry += static_cast<unsigned char>(sig[32 + i]) + static_cast<unsigned char>(kOrder[i]);
    sig[32 + i] = static_cast<char>(carry & 0xff);
    carry >>= 8;
  }
  return sig;
}

// S + L must fail as a signature. The identity point, encoded as 1 followed by zeros, is refused
// as a key, while the same zero-S forgery under a real key fails as a signature.
TEST(Ed25519, StrictChecksRefuseMalleableAndSmallOrderInputs) {
  const auto& v = kEd25519[1];
  const std::string key = unhex(v.public_key);
  const std::string msg = unhex(v.message);
  const std::string sig = unhex(v.signature);
  EXPECT_EQ(ed25519_verify(key, msg, with_s_plus_order(sig)).error().kind,
            CryptoError::Kind::BadSignature);

  // The identity as key and as R with S = 0 satisfies the plain equation for
  // any message; strict verification must refuse it.
  std::string identity(32, '\0');
  identity[0] = 1;
  const std::string forged = identity + std::string(32, '\0');
  auto r = ed25519_verify(identity, "any message", forged);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Ed25519 public key is not a usable key");
  EXPECT_EQ(ed25519_verify(key, msg, forged).error().kind, CryptoError::Kind::BadSignature);

  EXPECT_EQ(ed25519_verify(key, msg, sig.substr(0, 63)).error().message(),
            "Ed25519 signature must be 64 bytes, got 63");
  EXPECT_EQ(ed25519_verify(key.substr(1), msg, sig).error().message(),
            "Ed25519 public key must be 32 bytes, got 31");
}

// Version-4 layout: 36 characters, hyphens at 8, 13, 18 and 23, the digit 4 at 14, one of 8, 9, a
// or b at 19, and lowercase hex elsewhere.
void expect_uuid_v4_shape(const std::string& id) {
  ASSERT_EQ(id.size(), 36u) << id;
  for (std::size_t p : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[p], '-') << id;
  EXPECT_EQ(id[14], '4') << id;
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;
}

// Two 32-byte draws must differ, and a zero-length draw returns an empty string, not an error.
// Fifty identifiers must all be distinct.
TEST(Random, BytesAndUuidV4Shape) {
  auto a = random_bytes(32);
  auto b = random_bytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(random_bytes(0).value(), "");

  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto id = uuid_v4();
    ASSERT_TRUE(id);
    expect_uuid_v4_shape(*id);
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 50u);
}

// Enough identifiers to refill the batch's buffer several times, up to its
// largest size: each well formed, none repeated.
TEST(Random, UuidBatchAcrossRefills) {
  UuidBatch batch;
  std::set<std::string> seen;
  constexpr int kCount = 1000;
  for (int i = 0; i < kCount; ++i) {
    auto id = batch.next();
    ASSERT_TRUE(id);
    expect_uuid_v4_shape(*id);
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kCount));
}

}  // namespace
}  // namespace quelt::crypto
