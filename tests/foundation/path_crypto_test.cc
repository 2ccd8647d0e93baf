#include "foundation/path_crypto.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/base64.h"
#include "platform/crypto.h"
#include "support/log_capture.h"

namespace quelt {
namespace {

using testing::LogCapture;

// Undoes the middleware's layers: URL-safe Base64, standard Base64, AES-CBC.
std::string decrypt_part(std::string_view encoded, std::string_view key, std::string_view iv,
                         std::size_t* cipher_len = nullptr) {
  auto standard = base64::decode_strict(encoded, base64::Alphabet::UrlSafe, base64::Padding::With);
  EXPECT_TRUE(standard.has_value());
  auto cipher = base64::decode_strict(standard.value_or(""), base64::Alphabet::Standard,
                                      base64::Padding::With);
  EXPECT_TRUE(cipher.has_value());
  if (cipher_len != nullptr) *cipher_len = cipher.value_or("").size();
  auto plain = crypto::aes_cbc_decrypt(key, iv, cipher.value_or(""));
  EXPECT_TRUE(plain.has_value());
  return plain.value_or("");
}

TEST(EncryptPath, DecryptsBackForEveryKeySize) {
  const auto iv = random_iv_hex();
  ASSERT_TRUE(iv.has_value());
  for (const std::size_t key_size : {16u, 24u, 32u}) {
    SCOPED_TRACE(key_size);
    const std::string key(key_size, 'k');
    const std::string path = "/api/v1/user/info?token=t0k3n";
    const auto encrypted = encrypt_path(path, key, *iv, "/mw");
    ASSERT_TRUE(encrypted.has_value()) << encrypted.error();
    ASSERT_TRUE(encrypted->starts_with("/mw/"));
    std::size_t cipher_len = 0;
    EXPECT_EQ(decrypt_part(encrypted->substr(4), key, *iv, &cipher_len), path);
    EXPECT_EQ(cipher_len % 16, 0u);
    EXPECT_EQ(encrypt_path(path, key, *iv, "/mw"), encrypted);
  }
}

TEST(EncryptPath, LengthsOfASixteenByteBlockPath) {
  const std::string key(16, 'k');
  const std::string iv = "0123456789abcdef";
  const auto encrypted = encrypt_path("/api/v1/user/inf", key, iv, "mw/");
  ASSERT_TRUE(encrypted.has_value());
  ASSERT_TRUE(encrypted->starts_with("mw//"));
  const std::string part = encrypted->substr(4);
  EXPECT_EQ(part.size(), 60u);
  EXPECT_TRUE(part.ends_with("=") && !part.ends_with("=="));
  std::size_t cipher_len = 0;
  EXPECT_EQ(decrypt_part(part, key, iv, &cipher_len), "/api/v1/user/inf");
  EXPECT_EQ(cipher_len, 32u);
  EXPECT_EQ(decrypt_part(encrypt_path("", key, iv, "m")->substr(2), key, iv, &cipher_len), "");
  EXPECT_EQ(cipher_len, 16u);
}

TEST(EncryptPath, RefusesBadLengthsIvFirst) {
  LogCapture capture;
  EXPECT_EQ(encrypt_path("/x", std::string(20, 'k'), std::string(16, 'i'), "/mw"),
            std::unexpected(std::string("中间件 key 必须是 16 / 24 / 32 字节，实际 20")));
  EXPECT_EQ(encrypt_path("/x", std::string(20, 'k'), std::string(15, 'i'), "/mw"),
            std::unexpected(std::string("中间件 IV 必须是 16 字节，实际 15")));
  EXPECT_TRUE(capture.contains(
      "ERROR proxy_config::crypto: [Crypto] encrypt_path 中间件 key 长度 20 非法（须 16/24/32）"));
  EXPECT_TRUE(capture.contains(
      "ERROR proxy_config::crypto: [Crypto] encrypt_path IV 长度 15 非法（须 16）"));
}

TEST(EncryptPath, LogsTheRedactedPathAndOnlyTheResultLength) {
  LogCapture capture;
  const auto encrypted = encrypt_path("/api/v1/client/subscribe?token=abc", std::string(16, 'k'),
                                      "0123456789abcdef", "/mw");
  ASSERT_TRUE(encrypted.has_value());
  EXPECT_EQ(
      capture.lines(),
      (std::vector<std::string>{
          "INFO proxy_config::crypto: [Crypto] encrypt_path 开始 "
          "path=/api/v1/client/subscribe?token=<redacted> middleware=/mw key_len=16 iv_len=16",
          "INFO proxy_config::crypto: [Crypto] encrypt_path 成功 "
          "path=/api/v1/client/subscribe?token=<redacted> encrypted_len=" +
              std::to_string(encrypted->size()),
      }));
}

TEST(RandomIvHex, SixteenLowerCaseHexDigitsFreshEachTime) {
  const auto a = random_iv_hex();
  const auto b = random_iv_hex();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->size(), 16u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace quelt
