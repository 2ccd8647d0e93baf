/*
 * Checks how a Protocol is read from and written to JSON inside a node. Each protocol text is
 * embedded with samples::node_with_protocol and read through parse_node_json. Results are compared
 * either as values or as the reader's error text, whose column is computed from the length of
 * kNodeHead. Both forms are exercised: the internally tagged object and the array form, which puts
 * the tag first and then the fields in order. The last test round-trips every variant and
 * transport through serialize, the array form and the sorted value form.
 */
#include "node/protocol.h"

#include <gtest/gtest.h>

#include <string>

#include "node/node_samples.h"
#include "node/node_value.h"

namespace quelt::node {
namespace {

using samples::at_protocol_end;
using samples::node_with_protocol;
using samples::parse_protocol_text;
using samples::protocol_text;
using samples::read_outcome;

// For these seven variants, a body holding only the type tag reads as the default value. The
// writer then emits every key in declaration order, with optionals as null and the ShadowTLS
// version as 3. That written text must read back to the same value.
TEST(ProtocolJson, TagAloneGivesDefaultsAndWritesEveryKey) {
  struct Row {
    std::string tag;
    std::string written;
  };
  const Row rows[] = {
      {"shadowsocks", R"({"type":"shadowsocks","method":"","password":""})"},
      {"ssr",
       R"({"type":"ssr","method":"","password":"","protocol":"","protocol_param":null,"obfs":"",)"
       R"("obfs_param":null})"},
      {"hysteria2",
       R"({"type":"hysteria2","password":"","obfs":null,"obfs_password":null,"up_mbps":null,)"
       R"("down_mbps":null})"},
      {"tuic", R"({"type":"tuic","uuid":"","password":"","congestion":null,"disable_sni":null,)"
               R"("reduce_rtt":null,"udp_relay_mode":null})"},
      {"wireguard",
       R"({"type":"wireguard","private_key":"","peer_public_key":"","pre_shared_key":null,)"
       R"("reserved":null,"mtu":null})"},
      {"shadowtls", R"({"type":"shadowtls","version":3,"password":"","host":""})"},
      {"anytls", R"({"type":"anytls","password":""})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.tag);
    const Protocol read = parse_protocol_text(R"({"type":")" + row.tag + R"("})");
    EXPECT_EQ(protocol_text(read), row.written);
    EXPECT_EQ(parse_protocol_text(row.written), read);
  }
}

// Each row must read as a whole node and also give the expected value. Upper bounds are accepted:
// u32 max for up_mbps, 65535 for mtu and 255 for version. An explicit null equals absence, and an
// empty reserved array differs from none. Unknown keys are skipped even when repeated, while the
// exact lower-case key is still read. In the array form, ["tuic","u","p",null] and ["shadowtls"]
// read successfully.
TEST(ProtocolJson, ReadsValuesNullsAndBoundsOfEachKind) {
  struct Row {
    std::string protocol;
    Protocol expected;
  };
  const Row rows[] = {
      {R"({"type":"tuic","disable_sni":false})",
       TUIC{"", "", std::nullopt, false, std::nullopt, std::nullopt}},
      {R"({"type":"wireguard","reserved":[]})",
       WireGuard{"", "", std::nullopt, std::vector<std::uint8_t>{}, std::nullopt}},
      {R"({"type":"wireguard","reserved":null,"pre_shared_key":null})", WireGuard{}},
      {R"({"type":"wireguard","reserved":[1,2,3],"mtu":65535})",
       WireGuard{"", "", std::nullopt, std::vector<std::uint8_t>{1, 2, 3}, 65535}},
      {R"({"type":"hysteria2","up_mbps":4294967295,"obfs":null})",
       Hysteria2{"", std::nullopt, std::nullopt, 4294967295u, std::nullopt}},
      {R"({"type":"shadowtls","version":255})", ShadowTLS{255, "", ""}},
      {R"({"type":"ssr","protocol_param":null,"obfs":"plain"})",
       ShadowsocksR{"", "", "", std::nullopt, "plain", std::nullopt}},
      // Unknown keys, repeated or not, in other letter case or spelling.
      {R"({"udp":true,"udp":1,"Password":"x","obfs-password":"y","type":"hysteria2","password":"p"})",
       Hysteria2{"p", std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
      {R"(["hysteria2","p","o","op"])", Hysteria2{"p", "o", "op", std::nullopt, std::nullopt}},
      {R"(["tuic","u","p",null])",
       TUIC{"u", "p", std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
      {R"(["wireguard","a","b",null,[7],null])",
       WireGuard{"a", "b", std::nullopt, std::vector<std::uint8_t>{7}, std::nullopt}},
      {R"(["shadowtls"])", ShadowTLS{}},
      {R"(["shadowsocks","m","p"])", Shadowsocks{"m", "p"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.protocol);
    EXPECT_EQ(read_outcome(node_with_protocol(row.protocol)), "ok");
    EXPECT_EQ(parse_protocol_text(row.protocol), row.expected);
  }
}

// Errors inside the body are found only after the whole protocol value was read, so
// at_protocol_end puts the column at its last byte. The rows cover integers past u8, u16 or u32,
// negatives, floats (1e2 is quoted as 100.0), nulls, wrong kinds, duplicate keys, and array forms
// that are too short or too long. The ssr row repeats obfs but expects the password type error
// that comes before the repeat.
TEST(ProtocolJson, BodyFailuresStandAtTheEndOfTheProtocolValue) {
  struct Row {
    std::string protocol;
    std::string message;
  };
  const Row rows[] = {
      {R"({"type":"wireguard","reserved":[1,256]})", "invalid value: integer `256`, expected u8"},
      {R"({"type":"wireguard","reserved":[-1]})", "invalid value: integer `-1`, expected u8"},
      {R"({"type":"wireguard","reserved":[1.5]})",
       "invalid type: floating point `1.5`, expected u8"},
      {R"({"type":"wireguard","reserved":"AQID"})",
       "invalid type: string \"AQID\", expected a sequence"},
      {R"({"type":"wireguard","mtu":65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"type":"wireguard","mtu":1420.0})",
       "invalid type: floating point `1420.0`, expected u16"},
      {R"({"type":"hysteria2","down_mbps":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"hysteria2","up_mbps":1e2})",
       "invalid type: floating point `100.0`, expected u32"},
      {R"({"type":"shadowtls","version":256})", "invalid value: integer `256`, expected u8"},
      {R"({"type":"shadowtls","version":null})", "invalid type: null, expected u8"},
      {R"({"type":"anytls","password":null})", "invalid type: null, expected a string"},
      {R"({"type":"shadowsocks","password":123})",
       "invalid type: integer `123`, expected a string"},
      {R"({"type":"tuic","reduce_rtt":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"type":"tuic","uuid":"a","uuid":"a"})", "duplicate field `uuid`"},
      {R"({"type":"ssr","obfs":"a","password":1,"obfs":"a"})",
       "invalid type: integer `1`, expected a string"},
      {R"(["hysteria2"])",
       "invalid length 1, expected struct variant Protocol::Hysteria2 with 5 elements"},
      {R"(["tuic","u","p"])",
       "invalid length 2, expected struct variant Protocol::TUIC with 6 elements"},
      {R"(["wireguard","a","b"])",
       "invalid length 2, expected struct variant Protocol::WireGuard with 5 elements"},
      {R"(["shadowsocks","m","p","x"])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["anytls","p","x"])", "invalid length 2, expected 1 element in sequence"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.protocol);
    EXPECT_EQ(read_outcome(node_with_protocol(row.protocol)),
              at_protocol_end(row.protocol, row.message));
  }
}

// Tags are matched exactly and case-sensitively. shadowsocksr, hy2, wg and VMess are all rejected
// with the list of the ten accepted tags.
TEST(ProtocolJson, TagOutsideTheTenFailsWhereItStands) {
  const std::string tags =
      "expected one of `vmess`, `vless`, `shadowsocks`, `ssr`, `trojan`, `hysteria2`, `tuic`, "
      "`wireguard`, `shadowtls`, `anytls`";
  for (const std::string tag : {"shadowsocksr", "hy2", "wg", "VMess"}) {
    SCOPED_TRACE(tag);
    const std::string protocol = R"({"password":"p","type":")" + tag + R"("})";
    // The error stands at the tag's closing quotation mark, one before the brace.
    const std::string expected = "unknown variant `" + tag + "`, " + tags + " at line 1 column " +
                                 std::to_string(samples::kNodeHead.size() + protocol.size() - 1);
    EXPECT_EQ(read_outcome(node_with_protocol(protocol)), expected);
  }
  // The protocol text is 33 bytes long, and 33 minus 10 is 23. Byte 23 is the closing quote of the
  // second type key, so the duplicate is reported there, before its value is read.
  const std::string twice = R"({"type":"anytls","type":"anytls"})";
  EXPECT_EQ(read_outcome(node_with_protocol(twice)),
            "duplicate field `type` at line 1 column " +
                std::to_string(samples::kNodeHead.size() + twice.size() - 10));
}

// Round-trips each sample node three ways: its serialize text, that text rewritten by
// samples::to_array_form, and the sorted dump of node_to_json_value. Each of the three must parse
// back equal to the original node.
TEST(ProtocolJson, EveryVariantAndTransportReadsBackInObjectAndArrayForms) {
  for (const StandardNode& node : samples::every_variant_and_transport()) {
    std::string text;
    node.serialize(text);
    SCOPED_TRACE(text);
    auto object = parse_node_json(text);
    ASSERT_TRUE(object.has_value()) << object.error().text();
    EXPECT_EQ(*object, node);

    const std::string array_text = samples::to_array_form(text);
    auto array = parse_node_json(array_text);
    // ASSERT ends the test on a failed read, before array is dereferenced on the next line.
    ASSERT_TRUE(array.has_value()) << array_text << "\n" << array.error().text();
    EXPECT_EQ(*array, node);

    // The value form (members sorted) reads back too.
    auto from_value = parse_node_json(json::dump(node_to_json_value(node)));
    ASSERT_TRUE(from_value.has_value()) << from_value.error().text();
    EXPECT_EQ(*from_value, node);
  }
}

}  // namespace
}  // namespace quelt::node
