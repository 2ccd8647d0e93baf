#include "resilience/config_body.h"

#include <gtest/gtest.h>

#include "foundation/storage_crypto.h"
#include "platform/base64.h"

namespace quelt::resilience {
namespace {

TEST(TryDecrypt, TurnsEachFormIntoJson) {
  const std::string json = R"({"a":1})";
  const std::string at_rest = *encrypt_for_storage(json);
  const std::string base64 =
      base64::encode(json, base64::Alphabet::Standard, base64::Padding::With);
  struct Row {
    std::string name;
    std::string body;
    std::string result;
  };
  const Row rows[] = {
      {"plain, trimmed", " \n" + json + "\n ", json},
      {"array", "[1,2]", "[1,2]"},
      {"base64", base64, json},
      {"at rest", at_rest, json},
      {"bare number", "42", "42"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto decoded = try_decrypt(row.body);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(*decoded, row.result);
  }
}

TEST(TryDecrypt, UnreadableContentNamesTheParserError) {
  const std::string prefix =
      "内容非合法 JSON（可能是加密内容旧 key 不匹配 / 服务端返回非 JSON / 内容损坏）: ";
  const std::string base64 =
      base64::encode(R"({"a":1})", base64::Alphabet::Standard, base64::Padding::With);
  for (const std::string& body : {std::string("<!doctype html>"),
                                 // Base64 broken over lines is not decoded.
                                 base64.substr(0, 4) + "\n" + base64.substr(4)}) {
    SCOPED_TRACE(body);
    auto decoded = try_decrypt(body);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_TRUE(decoded.error().starts_with(prefix)) << decoded.error();
  }
}

}  // namespace
}  // namespace quelt::resilience
