/*
 * Checks the validator for the client VLESS encryption string, dot-separated into prefix, mode,
 * rtt, optional padding segments and base64 keys, plus the separate padding checker. Each value is
 * judged under both the Ordinary and the Xray form, and the expected text is the first rule
 * broken, so rows also pin the order of the checks.
 */
#include "node/vless_encryption.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/base64.h"

namespace quelt::node {
namespace {

// 32 bytes give 43 characters, and 1184 bytes give the ML-KEM-768 key size the validator accepts.
std::string key_of(const std::string& bytes) {
  return base64::encode(bytes, base64::Alphabet::UrlSafe, base64::Padding::Without);
}

// "ok" or the message.
std::string outcome(const std::string& value, VlessForm form) {
  auto r = check_vless_encryption(value, form);
  return r ? "ok" : r.error();
}

TEST(VlessEncryption, AcceptsTheClientFormAndNamesTheFirstBrokenRule) {
  const std::string k = key_of(std::string(32, 'k'));  // 43 characters
  ASSERT_EQ(k.size(), 43u);
  // An all-zero 1184-byte key passes; setting its first two bytes makes one the validator rejects.
  std::string mlkem(1184, '\0');
  const std::string good_mlkem = key_of(mlkem);
  mlkem[0] = 1;  // first coefficient 1 + 13 * 256 = 3329
  mlkem[1] = 0x0D;
  const std::string bad_mlkem = key_of(mlkem);
  const std::string p = "mlkem768x25519plus.native.0rtt.";
  const std::string not_client = "不是 mlkem768x25519plus.<mode>.<rtt>.<key…> 客户端格式";

  struct Row {
    std::string value;
    std::string ordinary;
    std::string xray;
  };
  // Only the lowercase prefix counts, and three segments with no trailing dot are not the client
  // form, while a trailing dot leaves an empty key segment with its own message. Several keys may
  // follow each other; the forms differ only when padding follows a key, which Xray refuses.
  const Row rows[] = {
      {"mlkem768x25519plus.native.0rtt", not_client, not_client},
      {"MLKEM768X25519PLUS.native.0rtt." + k, not_client, not_client},
      {p + k, "ok", "ok"},
      {p, "没有密钥段", "没有密钥段"},
      {"mlkem768x25519plus.NATIVE.0rtt." + k, "第 2 段 'NATIVE' 应为 native / xorpub / random",
       "第 2 段 'NATIVE' 应为 native / xorpub / random"},
      {"mlkem768x25519plus.native.600s." + k,
       "第 3 段 '600s' 应为 0rtt / 1rtt（600s 之类是服务端 decryption 的格式）",
       "第 3 段 '600s' 应为 0rtt / 1rtt（600s 之类是服务端 decryption 的格式）"},
      {"mlkem768x25519plus.xorpub.1rtt.100-111-1111.75-0-111.50-0-3333." + k, "ok", "ok"},
      {"mlkem768x25519plus.random.0rtt." + k + ".100-111-1111", "ok",
       "xray 要求填充段全部排在密钥段之前"},
      {p + "99-40-40." + k, "首个填充段 '99-40-40' 需满足 a≥100、b≥35、c≥35",
       "首个填充段 '99-40-40' 需满足 a≥100、b≥35、c≥35"},
      {p + "100-34-1000." + k, "首个填充段 '100-34-1000' 需满足 a≥100、b≥35、c≥35",
       "首个填充段 '100-34-1000' 需满足 a≥100、b≥35、c≥35"},
      {p + "100-35-35.0-0-0." + k, "ok", "ok"},
      {p + "100-35-65553." + k, "ok", "ok"},
      {p + "100-35-65554." + k, "填充总长超过 65553", "填充总长超过 65553"},
      {p + "100-35-60000.5-0-0.100-35-6000." + k, "填充总长超过 65553", "填充总长超过 65553"},
      {p + "100-35-60000.5-0-9999." + k, "ok", "ok"},
      {p + "100-35." + k, "填充段 '100-35' 应为 a-b-c", "填充段 '100-35' 应为 a-b-c"},
      {p + "100--35-40." + k, "填充段 '100--35-40' 应为 a-b-c", "填充段 '100--35-40' 应为 a-b-c"},
      {p + "100-35-40-7." + k, "ok", "ok"},
      {p + "+100-35-40." + k, "ok", "ok"},
      {p + "100-35-4x." + k, "填充段 '100-35-4x' 含非整数或超出 32 位范围",
       "填充段 '100-35-4x' 含非整数或超出 32 位范围"},
      {p + "100-35-2147483648." + k, "填充段 '100-35-2147483648' 含非整数或超出 32 位范围",
       "填充段 '100-35-2147483648' 含非整数或超出 32 位范围"},
      {p + key_of(std::string(33, 'k')),
       "密钥段解出 33 字节，应为 32（X25519）或 1184（ML-KEM-768）",
       "密钥段解出 33 字节，应为 32（X25519）或 1184（ML-KEM-768）"},
      {p + k + "=", "密钥段不是无填充的 URL-safe base64", "密钥段不是无填充的 URL-safe base64"},
      // 45 characters leave a single one over in the last group.
      {p + "ab" + k, "密钥段不是无填充的 URL-safe base64", "密钥段不是无填充的 URL-safe base64"},
      {p + good_mlkem + "." + k, "ok", "ok"},
      {p + bad_mlkem, "ML-KEM-768 公钥系数越界", "ML-KEM-768 公钥系数越界"},
      // The low bits left over in the last character need not be zero.
      {p + k.substr(0, 42) + "l", "ok", "ok"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value.substr(0, 120));
    EXPECT_EQ(outcome(row.value, VlessForm::Ordinary), row.ordinary);
    EXPECT_EQ(outcome(row.value, VlessForm::Xray), row.xray);
  }
}

// Segments at even positions count toward the 65553 total and those between them do not:
// "100-35-60000.5-0-9999" passes at 60000, but "100-35-6000" third makes 66000. "0-1-0" third
// still tips 65553 over. Parts past the third are ignored, an empty part breaks the a-b-c shape,
// and a lone "+" is no integer though "+100" is.
TEST(VlessPadding, RulesOverTheSegmentsInOrder) {
  struct Row {
    std::vector<std::string_view> segments;
    std::string expected;
  };
  const Row rows[] = {
      {{}, "ok"},
      {{"100-35-35", "0-0-0", "1-2-3"}, "ok"},
      {{"100-35-65553", "1-99999-99999"}, "ok"},
      {{"100-35-65553", "1-1-1", "0-1-0"}, "填充总长超过 65553"},
      {{"100-35-35", "x"}, "填充段 'x' 应为 a-b-c"},
      {{"100-35-35", "1-2-"}, "填充段 '1-2-' 应为 a-b-c"},
      {{"100-35-35", "1-2-3-x"}, "ok"},
      {{"100-35-35", "1-2--3"}, "填充段 '1-2--3' 应为 a-b-c"},
      {{"100-35-35", "1-+-3"}, "填充段 '1-+-3' 含非整数或超出 32 位范围"},
      {{"100-35-35", "1-2-2147483647"}, "ok"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.expected);
    auto r = check_vless_padding(row.segments);
    EXPECT_EQ(r ? "ok" : r.error(), row.expected);
  }
}

}  // namespace
}  // namespace quelt::node
