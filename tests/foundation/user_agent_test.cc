/*
 * Table tests for the user-agent helpers: a default agent built from an app id and a version,
 * filling a version placeholder, choosing the effective agent from an AppIdentity along with its
 * log lines, classifying private IPv4 addresses, masking secrets and truncated SHA-256 hex.
 */
#include "foundation/user_agent.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.h"

namespace quelt {
namespace {

using testing::LogCapture;

TEST(DefaultUserAgent, NamesThePlatformPieceOfTheId) {
  struct Row {
    std::string app_id;
    std::string version;
    std::string user_agent;
  };
  // The version is trimmed and a blank one becomes 0.0.0, but the app id is not trimmed, as " a.b
  // " giving " a/1" shows; an id with no usable piece, such as "...", falls back to App/0.0.0.
  const std::vector<Row> rows = {
      {"cli.linux.x", "2.3.7", "linux/2.3.7"}, {"", "  ", "App/0.0.0"}, {"...", "", "App/0.0.0"},
      {"single", " 1.0 ", "single/1.0"},       {"a..b", "1", "a/1"},    {" a.b ", "1", " a/1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.app_id);
    EXPECT_EQ(default_user_agent(row.app_id, row.version), row.user_agent);
  }
}

TEST(FillVersionPlaceholder, ReplacesEveryPlaceholderIgnoringAsciiCase) {
  struct Row {
    std::string tmpl;
    std::string version;
    std::string filled;
  };
  // Matching ignores ASCII case and replaces every occurrence with the trimmed version, an empty
  // version giving 0.0.0; a template with no placeholder comes back unchanged.
  const std::vector<Row> rows = {
      {"Client/{version} (cli)", "2.3.7", "Client/2.3.7 (cli)"},
      {"Client/{VERSION} (cli)", "2.3.7", "Client/2.3.7 (cli)"},
      {"{Version}-{version}", " 1 ", "1-1"},
      {"Client/{version}", "", "Client/0.0.0"},
      {"Client/fixed", "2.3.7", "Client/fixed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.tmpl);
    EXPECT_EQ(fill_version_placeholder(row.tmpl, row.version), row.filled);
  }
}

TEST(EffectiveUserAgent, CustomTemplateWinsUnlessBlank) {
  AppIdentity identity;
  LogCapture capture;
  set_app_identity(identity, "cli.linux.x", "2.3.7");
  EXPECT_EQ(effective_user_agent(identity), "linux/2.3.7");
  set_custom_user_agent(identity, "  Client/{Version} (cli)  ");
  EXPECT_EQ(effective_user_agent(identity), "Client/2.3.7 (cli)");
  set_custom_user_agent(identity, "Client/{Version} (cli)");  // already stored: no log
  // A blank template clears the custom value, so the derived agent applies again; each real change
  // logs one line showing the old and new stored text.
  set_custom_user_agent(identity, "   ");
  EXPECT_EQ(effective_user_agent(identity), "linux/2.3.7");
  EXPECT_EQ(
      capture.lines(),
      (std::vector<std::string>{
          "INFO proxy_ffi::quelt_core: [QueltCore] set_app_identity 完成 app_id=cli.linux.x "
          "app_version=2.3.7 derived_ua=linux/2.3.7 effective=linux/2.3.7",
          "INFO proxy_ffi::quelt_core: [QueltCore] customUserAgent 更新:  -> Client/{Version} "
          "(cli)（生效 UA=Client/2.3.7 (cli)）",
          "INFO proxy_ffi::quelt_core: [QueltCore] customUserAgent 更新: Client/{Version} "
          "(cli) -> （生效 UA=linux/2.3.7）",
      }));
}

TEST(IsPrivateIpv4, PrivateLoopbackAndLinkLocalOnly) {
  struct Row {
    std::array<std::uint8_t, 4> address;
    bool is_private;
  };
  // Private means 10/8, 127/8, 169.254/16, 172.16/12 and 192.168/16; neighbours such as 172.15,
  // 172.32, 192.169, 169.253 and 100.64 are not.
  const std::vector<Row> rows = {
      {{10, 1, 2, 3}, true},    {{127, 0, 0, 1}, true},    {{169, 254, 1, 1}, true},
      {{172, 15, 0, 1}, false}, {{172, 16, 0, 1}, true},   {{172, 31, 255, 255}, true},
      {{172, 32, 0, 1}, false}, {{192, 168, 0, 1}, true},  {{192, 169, 0, 1}, false},
      {{100, 64, 0, 1}, false}, {{169, 253, 1, 1}, false}, {{8, 8, 8, 8}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.address));
    EXPECT_EQ(is_private_ipv4(row.address), row.is_private);
  }
}

TEST(MaskSecret, KeepsFourCharactersAtEachEndOfLongTexts) {
  // Texts longer than eight characters keep four at each end, and eight or fewer, even empty,
  // become only the mask; length counts characters, not UTF-8 bytes, as the nine CJK characters
  // show.
  EXPECT_EQ(mask_secret("abcdefghi"), "abcd***fghi");
  EXPECT_EQ(mask_secret("abcdefgh"), "***");
  EXPECT_EQ(mask_secret(""), "***");
  EXPECT_EQ(mask_secret("令牌一二三四五六七"), "令牌一二***四五六七");
}

TEST(Sha256Hex16, FirstSixteenBytesOfTheDigest) {
  // The expected values are the leading hex of the standard SHA-256 digests of "abc" and the empty
  // string: 32 hex digits for sixteen bytes, 16 for eight.
  EXPECT_EQ(sha256_hex16("abc"), "ba7816bf8f01cfea414140de5dae2223");
  EXPECT_EQ(sha256_hex16(""), "e3b0c44298fc1c149afbf4c8996fb924");
  EXPECT_EQ(sha256_hex8("abc"), "ba7816bf8f01cfea");
}

}  // namespace
}  // namespace quelt
