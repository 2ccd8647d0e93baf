#include "foundation/storage_crypto.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "foundation/storage_secret.h"
#include "support/log_capture.h"

namespace quelt {
namespace {

using testing::LogCapture;

// NIST SP 800-38A's AES-256 key and IV: the stored forms below come from
// `openssl enc -aes-256-cbc`.
constexpr std::array<std::uint8_t, 32> kNistKey = {
    0x60, 0x3d, 0xeb, 0x10, 0x15, 0xca, 0x71, 0xbe, 0x2b, 0x73, 0xae, 0xf0, 0x85, 0x7d, 0x77, 0x81,
    0x1f, 0x35, 0x2c, 0x07, 0x3b, 0x61, 0x08, 0xd7, 0x2d, 0x98, 0x10, 0xa3, 0x09, 0x14, 0xdf, 0xf4};
constexpr std::array<std::uint8_t, 16> kNistIv = {0, 1, 2,  3,  4,  5,  6,  7,
                                                  8, 9, 10, 11, 12, 13, 14, 15};

std::string stored(std::string_view plain) {
  auto text = encrypt_for_storage(plain);
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

TEST(StorageCrypto, CoreRoutinesMatchOpenSsl) {
  EXPECT_EQ(encrypt_aes256_cbc_base64("{\"a\":1}", kNistKey, kNistIv), "k9YUSlJti1aBomJnU+6fQw==");
  EXPECT_EQ(encrypt_aes256_cbc_base64("", kNistKey, kNistIv), "fpJI5dgpynWT8MVJ2y9bjA==");
  EXPECT_EQ(decrypt_base64_aes256_cbc(" k9YUSlJti1aBomJnU+6fQw==\n", kNistKey, kNistIv),
            "{\"a\":1}");
  // A short IV is zero-filled: the first 16 bytes of a zero-padded copy.
  const std::array<std::uint8_t, 4> short_iv = {0, 1, 2, 3};
  const std::array<std::uint8_t, 16> filled_iv = {0, 1, 2, 3};
  EXPECT_EQ(encrypt_aes256_cbc_base64("x", kNistKey, short_iv),
            encrypt_aes256_cbc_base64("x", kNistKey, filled_iv));
}

TEST(StorageCrypto, StoredTextRoundTripsAndIsDeterministic) {
  const std::string text = stored("{\"nodes\":[]}");
  EXPECT_EQ(text, stored("{\"nodes\":[]}"));
  EXPECT_EQ(text.size(), 24u);
  EXPECT_EQ(decrypt_for_storage(text), "{\"nodes\":[]}");
  EXPECT_EQ(decrypt_for_storage("  " + text + "\n"), "{\"nodes\":[]}");
  const std::string empty = stored("");
  EXPECT_EQ(empty.size(), 24u);
  EXPECT_TRUE(empty.ends_with("=="));
  EXPECT_EQ(stored(std::string(16, 'a')).size(), 44u);
}

TEST(StorageCrypto, PlainTextPassesThroughAndGarbageBecomesEmpty) {
  struct Row {
    std::string input;
    std::string for_storage;
    std::string content;
  };
  const std::string text = stored("secret");
  const std::vector<Row> rows = {
      {"", "", ""},
      {"   ", "   ", "   "},
      {"  {\"a\":1}", "  {\"a\":1}", "  {\"a\":1}"},
      {"dns: x", "dns: x", "dns: x"},
      {"  word", "", "  word"},
      {"dns", "", "dns"},
      {text + "\n", "secret", "secret"},
      {text.substr(0, 10) + "\n" + text.substr(10), "",
       text.substr(0, 10) + "\n" + text.substr(10)},
      {text.substr(0, text.find('=')), "", text.substr(0, text.find('='))},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    EXPECT_EQ(decrypt_for_storage(row.input), row.for_storage);
    EXPECT_EQ(decrypt_content(row.input), row.content);
  }
}

TEST(StorageCrypto, LooksLikePlaintext) {
  struct Row {
    std::string text;
    bool plain;
  };
  const std::vector<Row> rows = {
      {"", true},         {"<html>", true}, {"[1]", true},       {"{}", true},
      {"# c", true},      {"---", true},    {"proxies:", true},  {"mixed-port: 1", true},
      {"port: 1", true},  {"dns:", true},   {"rules: []", true}, {"dns", false},
      {"Port: 1", false}, {"abc=", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(looks_like_plaintext(row.text), row.plain);
  }
}

TEST(StorageCrypto, DecryptFailuresLogTheirReason) {
  LogCapture capture;
  EXPECT_EQ(decrypt_content("MDEyMzQ1Njc4OWFiY2RlZmdoaWo="), "MDEyMzQ1Njc4OWFiY2RlZmdoaWo=");
  EXPECT_TRUE(capture.contains(
      "WARN proxy_config::crypto: [Crypto] AES-256-CBC PKCS7 padding 失败 cipher_len=20 "
      "首8字节hex=3031323334353637 err=Unpad Error"));

  capture.clear();
  const StorageKey key = storage_key_bytes();
  const StorageIv iv = storage_iv_bytes();
  const std::string not_utf8 = encrypt_aes256_cbc_base64("\xff\xfe", key, iv).value_or("");
  EXPECT_EQ(decrypt_for_storage(not_utf8), "");
  EXPECT_TRUE(capture.contains(
      "WARN proxy_config::crypto: [Crypto] UTF-8 转换失败: plain_len=2 首8字节hex=fffe "
      "err=invalid utf-8 sequence of 1 bytes from index 0"));

  capture.clear();
  EXPECT_EQ(decrypt_content("ab!d"), "ab!d");
  EXPECT_TRUE(
      capture.contains("DEBUG proxy_config::crypto: [Crypto] Base64 解码失败: in_len=4 "
                       "首8字节hex=61622164 err=Invalid symbol 33, offset 2."));
}

TEST(StorageCrypto, OverrideKeyIsUsedOnlyWhenUsable) {
  const std::string valid(32, 'k');
  const std::string other(32, 'o');
  const std::string short_key(31, 'k');
  const std::string non_ascii = std::string(30, 'k') + "é";
  LogCapture capture;

  EXPECT_EQ(encrypt_for_storage_with_override_key("x", short_key), encrypt_for_storage("x"));
  EXPECT_TRUE(
      capture.contains("[Crypto] encrypt_for_storage_with_override_key: override_key 不合法 "
                       "(bytes=31 ascii=true),回退内置 key"));
  EXPECT_EQ(encrypt_for_storage_with_override_key("x", non_ascii), encrypt_for_storage("x"));
  EXPECT_TRUE(capture.contains("(bytes=32 ascii=false)"));

  const std::string under_override =
      encrypt_for_storage_with_override_key("payload", valid).value_or("");
  EXPECT_NE(under_override, encrypt_for_storage("payload").value_or(""));
  EXPECT_EQ(decrypt_for_storage_with_override_key(under_override, valid), "payload");
  EXPECT_EQ(decrypt_for_storage(under_override), "");

  capture.clear();
  EXPECT_EQ(decrypt_for_storage_with_override_key(stored("payload"), other), "payload");
  EXPECT_TRUE(
      capture.contains("WARN proxy_config::crypto: [Crypto] decrypt_for_storage_with_override_key: "
                       "override_key 解不开，回退内置 key 重试（旧/新 key 混存场景）"));

  capture.clear();
  EXPECT_EQ(decrypt_for_storage_with_override_key(under_override, other), "");
  EXPECT_TRUE(
      capture.contains("WARN proxy_config::crypto: [Crypto] "
                       "decrypt_for_storage_with_override_key: 回退也失败,返空"));
  // An unusable key falls back to decrypt_content, which hands back what it cannot open.
  EXPECT_EQ(decrypt_for_storage_with_override_key(under_override, short_key), under_override);
}

TEST(StorageCrypto, HexHelpers) {
  const StorageKey key = storage_key_bytes();
  const std::string masked = mask_middle(key);
  EXPECT_EQ(masked.size(), 34u);
  EXPECT_EQ(masked.substr(2, 30), std::string(30, '*'));
  EXPECT_EQ(mask_middle(storage_iv_bytes()).size(), 18u);
  const std::array<std::uint8_t, 16> iv = {0xab, 1, 2,  3,  4,  5,  6,  7,
                                           8,    9, 10, 11, 12, 13, 14, 0x0f};
  EXPECT_EQ(mask_middle(iv), "ab" + std::string(14, '*') + "0f");
  EXPECT_EQ(first8_hex("\x01\xab"), "01ab");
  EXPECT_EQ(first8_hex("0123456789"), "3031323334353637");
  EXPECT_EQ(first8_hex(""), "");
}

}  // namespace
}  // namespace quelt
