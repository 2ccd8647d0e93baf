/*
 * Tests verify_update_signature with a fixed Ed25519 key, a one-byte package and its signature.
 * The signature text must decode strictly from padded Base64 to 64 bytes and verify over the whole
 * package under a 32-byte key. Each row changes one thing from the valid case.
 */
#include "core/update_signature.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/base64.h"
#include "support/unhex.h"

namespace quelt {
namespace {

using testing::unhex;

// RFC 8032 section 7.1, test 2: a one-byte message.
const std::string kPublicKey =
    unhex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
const std::string kPackage = unhex("72");
const std::string kSignature = unhex(
    "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
    "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");

std::string base64_of(std::string_view bytes) {
  return base64::encode(bytes, base64::Alphabet::Standard, base64::Padding::With);
}

// The build's own update key is empty, which the "no key" row reuses.
TEST(UpdatePublicKey, ThisBuildCarriesNone) { EXPECT_TRUE(update_public_key().empty()); }

TEST(VerifyUpdateSignature, AcceptsOnlyAStrictSignatureOfTheWholePackage) {
  const std::string text = base64_of(kSignature);
  ASSERT_TRUE(text.ends_with("=="));
  std::string tampered_package = kPackage;
  tampered_package[0] ^= 0x01;
  std::string tampered_key = kPublicKey;
  tampered_key[0] ^= 0x01;
  std::string s_plus_order = kSignature;  // S + L: the same scalar, not canonical
  const std::string order =
      unhex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  // Adds the group order to the upper 32 bytes (the scalar S) as little-endian numbers with carry.
  // Each byte keeps the low 8 bits of its sum and passes the rest on, so 0xff plus 0x01 stores
  // 0x00 and carries 1.
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    carry +=
        static_cast<unsigned char>(s_plus_order[32 + i]) + static_cast<unsigned char>(order[i]);
    s_plus_order[32 + i] = static_cast<char>(carry & 0xff);
    carry >>= 8;
  }

  struct Row {
    std::string name;
    std::string package;
    std::string signature_text;
    std::string public_key;
    bool expected;
  };
  const std::vector<Row> rows = {
      {"valid with a trailing newline", kPackage, text + "\n", kPublicKey, true},
      {"valid with blanks around", kPackage, "  " + text + " ", kPublicKey, true},
      {"padding missing", kPackage, text.substr(0, text.size() - 2), kPublicKey, false},
      {"63 bytes", kPackage, base64_of(kSignature.substr(0, 63)), kPublicKey, false},
      {"65 bytes", kPackage, base64_of(kSignature + "x"), kPublicKey, false},
      {"line break inside", kPackage, text.substr(0, 40) + "\n" + text.substr(40), kPublicKey,
       false},
      {"one package byte changed", tampered_package, text, kPublicKey, false},
      {"other key", kPackage, text, tampered_key, false},
      {"key of 31 bytes", kPackage, text, kPublicKey.substr(0, 31), false},
      {"no key", kPackage, text, update_public_key(), false},
      {"scalar not below the group order", kPackage, base64_of(s_plus_order), kPublicKey, false},
  };
  // Blanks around the text and a trailing newline are accepted. Missing padding, a decoded length
  // other than 64, an inner line break, any change to package or key, a short key and a scalar at
  // or above the order are all refused.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(verify_update_signature(row.package, row.signature_text, row.public_key),
              row.expected);
  }
}

TEST(VerifyUpdateSignature, NonCanonicalTrailingBitsAreRefused) {
  // The last symbol before "==" carries four unused bits; setting one keeps
  // the decoded bytes under a lenient decoder but is not canonical Base64.
  std::string text = base64_of(kSignature);
  // size - 3 is the last symbol before the two padding characters.
  const std::size_t last = text.size() - 3;
  ASSERT_EQ(text[last], 'A');  // the signature's last byte is 0x00
  text[last] = 'B';
  EXPECT_FALSE(verify_update_signature(kPackage, text, kPublicKey));
}

}  // namespace
}  // namespace quelt
