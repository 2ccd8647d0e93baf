/*
 * Checks the small text helpers behind share-link parsing. They split off a percent-decoded
 * fragment, read a host and port with a default of 443, and read booleans from link text and query
 * pairs. Others split trimmed lists such as ALPN and drop stray slashes. Refused ports are checked
 * together with the exact warning captured from the log, which carries the refused port segment
 * and the host length.
 */
#include "subscription/link_parts.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/log_capture.h"

namespace quelt::subscription {
namespace {

using std::nullopt;

TEST(SplitFragment, SplitsAtTheLastHashAndDecodesTheFragment) {
  struct Row {
    std::string input;
    std::string main;
    std::optional<std::string> fragment;
  };
  // Only the last # splits, so a # inside the query stays in the main part and %23 in the fragment
  // becomes #. A trailing # gives an empty fragment, while no # gives none.
  const std::vector<Row> rows = {
      {"a@h:1#%F0%9F%87%AD%F0%9F%87%B0%20HK", "a@h:1", "🇭🇰 HK"},
      {"a@h:1?x=#1#name%23two", "a@h:1?x=#1", "name#two"},
      {"a@h:1#", "a@h:1", ""},
      {"a@h:1", "a@h:1", nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    const Fragmented split = split_fragment(row.input);
    EXPECT_EQ(split.main, row.main);
    EXPECT_EQ(split.fragment, row.fragment);
  }
}

TEST(ParseHostPort, ReadsHostsPortsAndBracketedIpv6) {
  struct Row {
    std::string input;
    std::string host;
    std::uint16_t port;
  };
  // A missing port defaults to 443, and slashes right after the port, alone or before a query, are
  // cut. Text after a closing bracket that is not a colon is ignored. An unbracketed IPv6 address
  // is split at its last colon, so 2001:db8::1 gives host 2001:db8: and port 1. A lone opening
  // bracket stays in the host.
  const std::vector<Row> rows = {
      {"h.example:8443", "h.example", 8443},
      {"h.example:8443/?type=ws", "h.example", 8443},
      {"h.example:8443///", "h.example", 8443},
      {"h.example", "h.example", 443},
      {"[2001:db8::1]:8443", "2001:db8::1", 8443},
      {"[2001:db8::1]", "2001:db8::1", 443},
      {"[2001:db8::1]x:80", "2001:db8::1", 443},
      {"2001:db8::1", "2001:db8:", 1},  // unbracketed: split at the last ":"
      {"[2001:db8::1:80", "[2001:db8::1", 80},
      {"h.example:+443", "h.example", 443},
      {"h.example:0", "h.example", 0},
      {":80", "", 80},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    const auto parsed = parse_host_port(row.input);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->host, row.host);
    EXPECT_EQ(parsed->port, row.port);
  }
}

TEST(ParseHostPort, RefusesBadPortsWithAWarning) {
  struct Row {
    std::string input;
    std::string line;
  };
  // host_len counts the host without brackets, so [::1] gives 3. A value over 65535, a sign
  // without digits, a space or a path after the port all fail.
  const std::vector<Row> rows = {
      {"h.example:65536",
       "WARN proxy_subscription::parser: [订阅解析] 端口非法，节点被丢弃 port_seg=65536 "
       "host_len=9"},
      {"h.example:-1",
       "WARN proxy_subscription::parser: [订阅解析] 端口非法，节点被丢弃 "
       "port_seg=-1 host_len=9"},
      {"h.example: 443",
       "WARN proxy_subscription::parser: [订阅解析] 端口非法，节点被丢弃 "
       "port_seg= 443 host_len=9"},
      {"h.example:443/path",
       "WARN proxy_subscription::parser: [订阅解析] 端口非法，节点被丢弃 "
       "port_seg=443/path host_len=9"},
      {"[::1]:",
       "WARN proxy_subscription::parser: [订阅解析] 端口非法，节点被丢弃 port_seg= "
       "host_len=3"},
      {"h:+",
       "WARN proxy_subscription::parser: [订阅解析] 端口非法，节点被丢弃 port_seg=+ "
       "host_len=1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    quelt::testing::LogCapture capture;
    EXPECT_EQ(parse_host_port(row.input), std::nullopt);
    EXPECT_EQ(capture.lines(), std::vector<std::string>{row.line});
  }
}

TEST(ParseLinkBool, TrueForTrueYesAndOneInAnyCase) {
  // Text is trimmed of spaces, tabs and newlines, then matched against true, yes and 1 without
  // case.
  for (std::string_view text : {"true", "TRUE", "Yes", " 1 ", "\ttrue\n"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(parse_link_bool(text));
  }
  for (std::string_view text : {"on", "", "0", "false", "y", "1.0", "truee"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_link_bool(text));
  }
}

TEST(QueryBool, KeyBeforeAliasAndAbsentWhenNeither) {
  EXPECT_EQ(query_bool({}, "disable_sni", "disable-sni"), nullopt);
  EXPECT_EQ(query_bool({{"x", "1"}}, "disable_sni", "disable-sni"), nullopt);
  // The alias is read only when the key is absent. When the key is present its value decides, so
  // on reads false even though the alias holds 1.
  EXPECT_EQ(query_bool({{"disable-sni", "1"}}, "disable_sni", "disable-sni"), true);
  EXPECT_EQ(query_bool({{"disable_sni", "on"}, {"disable-sni", "1"}}, "disable_sni", "disable-sni"),
            false);
}

TEST(SplitTrimmedPieces, YieldsNonBlankTrimmedPiecesInOrder) {
  // The ideographic space U+3000 is trimmed as well as the given space, and empty pieces are
  // skipped. next keeps giving none after the end.
  TrimmedPieces pieces = split_trimmed_pieces(" ,h2,, \u3000http/1.1 ,", ',', ' ');
  EXPECT_EQ(pieces.next(), "h2");
  EXPECT_EQ(pieces.next(), "http/1.1");
  EXPECT_EQ(pieces.next(), nullopt);
  EXPECT_EQ(pieces.next(), nullopt);
}

TEST(SplitAlpnList, SeparatorsOnlyGiveAnEmptyList) {
  using List = std::vector<std::string>;
  EXPECT_EQ(split_alpn_list("h2, http/1.1"), (List{"h2", "http/1.1"}));
  EXPECT_EQ(split_alpn_list("h3"), (List{"h3"}));
  EXPECT_EQ(split_alpn_list(", ,"), List{});
  EXPECT_EQ(split_alpn_list(""), List{});
}

TEST(DropSlashBeforeQueryAndAt, RemovesOnlyThoseSlashes) {
  // Only a slash directly before ? or @ is removed, wherever it sits; slashes elsewhere in the
  // user part, path or query stay.
  EXPECT_EQ(drop_slash_before_query_and_at("pw/@h:1/?a=/b"), "pw@h:1?a=/b");
  EXPECT_EQ(drop_slash_before_query_and_at("p/x@h:1/path"), "p/x@h:1/path");
  EXPECT_EQ(drop_slash_before_query_and_at("a/?/@b"), "a?@b");
}

}  // namespace
}  // namespace quelt::subscription
