/*
 * Checks the base64 encoder and its two decoders by table. encode is tried with either alphabet,
 * with and without padding. decode_strict accepts only the configured alphabet, padding and
 * trailing-bit form, and it reports the first offending byte with its offset. decode_lenient skips
 * wrapping whitespace and accepts either alphabet, with or without padding.
 */
#include "platform/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace quelt::base64 {
namespace {

// Either the decoded bytes or the error's text, so one column holds both.
std::string outcome(const std::expected<std::string, Error>& r) {
  return r ? "ok:" + *r : "err:" + r.error().message();
}

TEST(Base64Encode, Rfc4648VectorsWithAndWithoutPadding) {
  struct Row {
    const char* bytes;
    const char* padded;
    const char* unpadded;
  };
  const Row rows[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.bytes);
    EXPECT_EQ(encode(row.bytes, Alphabet::Standard, Padding::With), row.padded);
    EXPECT_EQ(encode(row.bytes, Alphabet::Standard, Padding::Without), row.unpadded);
  }
}

// The bytes fb ff bf split into the six-bit values 62, 63, 62, 63, which are the two symbols where
// the alphabets differ. fb ff leaves 111100, value 60, which encodes as '8'.
TEST(Base64Encode, AlphabetsDifferOnlyInTheLastTwoSymbols) {
  const std::string bytes = "\xfb\xff\xbf";
  EXPECT_EQ(encode(bytes, Alphabet::Standard, Padding::With), "+/+/");
  EXPECT_EQ(encode(bytes, Alphabet::UrlSafe, Padding::With), "-_-_");
  EXPECT_EQ(encode("\xfb\xff", Alphabet::UrlSafe, Padding::With), "-_8=");
  EXPECT_EQ(encode("\xfb\xff", Alphabet::UrlSafe, Padding::Without), "-_8");
}

// Padding must match the setting exactly. Five symbols are refused under any setting, because one
// leftover symbol cannot hold a byte. Under Reject, a last symbol with nonzero unused bits fails,
// such as 'h' (104) in Zh==, while Allow drops those bits.
TEST(Base64DecodeStrict, AcceptsExactlyTheConfiguredForm) {
  struct Row {
    const char* text;
    Alphabet alphabet;
    Padding padding;
    TrailingBits trailing;
    std::string expected;
  };
  constexpr auto S = Alphabet::Standard;
  constexpr auto U = Alphabet::UrlSafe;
  constexpr auto W = Padding::With;
  constexpr auto N = Padding::Without;
  constexpr auto R = TrailingBits::Reject;
  constexpr auto A = TrailingBits::Allow;
  const Row rows[] = {
      {"", S, W, R, "ok:"},
      {"Zm9vYg==", S, W, R, "ok:foob"},
      {"Zm9vYmE=", S, W, R, "ok:fooba"},
      {"Zm9vYg", S, W, R, "err:Invalid padding"},
      {"Zm9vYg=", S, W, R, "err:Invalid padding"},
      {"Zm9vYg==", S, N, R, "err:Invalid padding"},
      {"Zm9vYg", S, N, R, "ok:foob"},
      {"Zm9v\nYg==", S, W, R, "err:Invalid symbol 10, offset 4."},
      {"Zm9vYg==\n", S, W, R, "err:Invalid symbol 10, offset 8."},
      {"Zm9vY", S, W, R, "err:Invalid input length: 5"},
      {"Zm9vY", S, N, A, "err:Invalid input length: 5"},
      {"Zh==", S, W, R, "err:Invalid last symbol 104, offset 1."},
      {"Zh==", S, W, A, "ok:f"},
      {"Zm9=", S, W, R, "err:Invalid last symbol 57, offset 2."},
      {"Zm9", S, N, A, "ok:fo"},
      {"Zg=A", S, W, R, "err:Invalid symbol 61, offset 2."},
      {"Z===", S, W, R, "err:Invalid symbol 61, offset 1."},
      {"Zg==Zg==", S, W, R, "err:Invalid symbol 61, offset 2."},
      {"Zm9v!m9v", S, W, R, "err:Invalid symbol 33, offset 4."},
      {"+/8=", U, W, R, "err:Invalid symbol 43, offset 0."},
      {"-_8=", S, W, R, "err:Invalid symbol 45, offset 0."},
      {"-_8", U, N, R, "ok:\xfb\xff"},
      {"-_8=", U, W, R, "ok:\xfb\xff"},
  };
  // An '=' before the end of the symbols fails at its own offset, and each alphabet refuses the
  // other's two distinct symbols.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(outcome(decode_strict(row.text, row.alphabet, row.padding, row.trailing)),
              row.expected);
  }
}

// The newline sits at offset 8, right after the eight padded symbols, and comes back as the raw
// byte.
TEST(Base64DecodeStrict, ErrorCarriesKindOffsetAndByte) {
  const auto r = decode_strict("Zm9vYg==\n", Alphabet::Standard, Padding::With);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (Error{.kind = Error::Kind::InvalidByte, .offset = 8, .byte = '\n'}));
}

TEST(Base64DecodeStrict, RoundTripsEveryLengthAndByteInAllForms) {
  std::string bytes;
  for (int len = 0; len <= 70; ++len) {
    for (auto alphabet : {Alphabet::Standard, Alphabet::UrlSafe}) {
      for (auto padding : {Padding::With, Padding::Without}) {
        SCOPED_TRACE(len);
        const std::string text = encode(bytes, alphabet, padding);
        EXPECT_EQ(outcome(decode_strict(text, alphabet, padding)), "ok:" + bytes);
      }
    }
    // bytes grows only after a length is tested, so each pass round-trips exactly len bytes of
    // varied values.
    bytes.push_back(static_cast<char>(len * 37 + 200));
  }
}

// CRLF-wrapped lines, spaces and tabs are skipped, but a vertical tab (11) is not. Padding is
// optional and the alphabets may mix, yet nonzero trailing bits still fail, as in Zh.
TEST(Base64DecodeLenient, ForgivesWrappingPaddingAndAlphabet) {
  std::string data;
  for (int i = 0; i < 200; ++i) data.push_back(static_cast<char>(i * 7));
  const std::string flat = encode(data, Alphabet::Standard, Padding::With);
  std::string wrapped;
  for (std::size_t i = 0; i < flat.size(); i += 76) wrapped += flat.substr(i, 76) + "\r\n";

  struct Row {
    std::string text;
    std::string expected;
  };
  const Row rows[] = {
      {wrapped, "ok:" + data},
      {"  Zm9v\tYmFy \n", "ok:foobar"},
      {"Zm9vYg", "ok:foob"},
      {"Zm9vYg==", "ok:foob"},
      {"-_8", "ok:\xfb\xff"},
      {"+/8", "ok:\xfb\xff"},
      {"-/8=", "ok:\xfb\xff"},
      {"", "ok:"},
      {"Zh", "err:Invalid last symbol 104, offset 1."},
      {"Zm9vY", "err:Invalid symbol 61, offset 5."},
      {"vmess://abc", "err:Invalid symbol 58, offset 5."},
      {"Zm9v\vYmFy", "err:Invalid symbol 11, offset 4."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(outcome(decode_lenient(row.text)), row.expected);
  }
}

}  // namespace
}  // namespace quelt::base64
