/*
 * Pins how a protocol and its nested transport are read from and written to JSON text. Each read
 * row is checked two ways: read_outcome on the text wrapped by node_with_protocol must give "ok"
 * or the row's message as placed by at_protocol_end, and parse_protocol_text must yield the
 * expected value. Writing compares protocol_text with exact strings, so member order is part of
 * what is tested. The last test ties both directions together for quic.
 */
#include "node/transport.h"

#include <gtest/gtest.h>

#include <string>

#include "node/node_samples.h"
#include "node/protocol.h"

namespace quelt::node {
namespace {

using samples::at_protocol_end;
using samples::node_with_protocol;
using samples::parse_protocol_text;
using samples::protocol_text;
using samples::read_outcome;

// transport_type is taken as a kind name or an integer index, 0 giving tcp and 1 websocket in
// these rows, and it may come before "type". Members a kind does not use, such as "network",
// "service_name" beside websocket or "host" beside grpc, are passed over.
TEST(TransportJson, ReadsKindsByTagOrIndexInAnyMemberOrder) {
  struct Row {
    std::string protocol;
    Protocol expected;
  };
  // For headers, {} gives an empty map and null gives none, and a repeated name keeps its last
  // value, so {"A":"1","A":"2"} reads as A=2. A null flow or encryption reads as absent, and
  // alter_id takes the full u32 range up to 4294967295.
  const Row rows[] = {
      {R"({"type":"vmess","transport_type":"tcp"})", VMess{"", 0, "", Tcp{}}},
      {R"({"transport_type":0,"network":"ws","path":"/x","type":"vmess","uuid":"u"})",
       VMess{"u", 0, "", Tcp{}}},
      {R"({"type":"trojan","service_name":"s","transport_type":"websocket","path":"/p"})",
       Trojan{"", WebSocket{"/p", std::nullopt}}},
      {R"({"type":"trojan","transport_type":"websocket","path":"/p","headers":{}})",
       Trojan{"", WebSocket{"/p", HeaderMap{}}}},
      {R"({"type":"trojan","transport_type":"websocket","path":"/p","headers":null})",
       Trojan{"", WebSocket{"/p", std::nullopt}}},
      {R"({"type":"trojan","transport_type":"websocket","path":"/p","headers":{"A":"1","A":"2"}})",
       Trojan{"", WebSocket{"/p", HeaderMap{{"A", "2"}}}}},
      {R"({"type":"vless","transport_type":"http2"})",
       VLESS{"", std::nullopt, std::nullopt, Http2{}}},
      {R"({"type":"vless","transport_type":"grpc","host":"ignored","service_name":"s"})",
       VLESS{"", std::nullopt, std::nullopt, Grpc{"s"}}},
      {R"({"type":"vless","transport_type":"httpupgrade","path":"/u","host":"h"})",
       VLESS{"", std::nullopt, std::nullopt, HttpUpgrade{"/u", "h"}}},
      {R"({"type":"vless","flow":null,"encryption":null,"security":"aes","transport_type":"quic"})",
       VLESS{"", std::nullopt, std::nullopt, Quic{"aes"}}},
      {R"({"type":"trojan","transport_type":"quic","security":"chacha"})",
       Trojan{"", Quic{"chacha"}}},
      // In a VMess body "security" is the cipher; the quic kind gets none.
      {R"({"type":"vmess","transport_type":"quic","security":"auto","alter_id":4294967295})",
       VMess{"", 4294967295u, "auto", Quic{}}},
      {R"({"type":"vmess","transport_type":1,"path":"/w"})",
       VMess{"", 0, "", WebSocket{"/w", std::nullopt}}},
  };
  // Each row is read through the whole node and as the bare protocol, so neither path can pass
  // alone.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.protocol);
    EXPECT_EQ(read_outcome(node_with_protocol(row.protocol)), "ok");
    EXPECT_EQ(parse_protocol_text(row.protocol), row.expected);
  }
}

// Failures in the variant's own members and inside the transport alike are reported at the end of
// the protocol value, not at the offending member.
TEST(TransportJson, BodyFailuresStandAtTheEndOfTheProtocolValue) {
  struct Row {
    std::string protocol;
    std::string message;
  };
  // Six names, so index 6 is the first one out of range; the list closes every unknown-variant
  // message.
  const std::string kinds =
      "expected one of `tcp`, `websocket`, `http2`, `grpc`, `quic`, `httpupgrade`";
  // Names match exactly: case, aliases like "ws" and trailing spaces fail. A repeated member fails
  // even when both copies agree. Index 1 without a path fails as websocket does. alter_id must be
  // an integer within u32, and uuid may not be null though flow may.
  const Row rows[] = {
      {R"({"type":"vless","uuid":"u"})", "missing field `transport_type`"},
      {R"({"type":"trojan","path":"/p","service_name":"s"})", "missing field `transport_type`"},
      {R"({"type":"trojan","transport_type":"websocket"})", "missing field `path`"},
      {R"({"type":"trojan","transport_type":"httpupgrade","host":"h"})", "missing field `path`"},
      {R"({"type":"trojan","transport_type":"grpc","path":"/p"})", "missing field `service_name`"},
      {R"({"type":"trojan","transport_type":1})", "missing field `path`"},
      {R"({"type":"trojan","transport_type":6})",
       "invalid value: integer `6`, expected variant index 0 <= i < 6"},
      {R"({"type":"trojan","transport_type":-1})",
       "invalid type: integer `-1`, expected variant identifier"},
      {R"({"type":"trojan","transport_type":1.0})",
       "invalid type: floating point `1.0`, expected variant identifier"},
      {R"({"type":"trojan","transport_type":null})",
       "invalid type: null, expected variant identifier"},
      {R"({"type":"trojan","transport_type":true})",
       "invalid type: boolean `true`, expected variant identifier"},
      {R"({"type":"trojan","transport_type":"WebSocket"})",
       "unknown variant `WebSocket`, " + kinds},
      {R"({"type":"trojan","transport_type":"ws"})", "unknown variant `ws`, " + kinds},
      {R"({"type":"trojan","transport_type":"tcp "})", "unknown variant `tcp `, " + kinds},
      {R"({"type":"trojan","transport_type":"tcp","transport_type":"tcp"})",
       "duplicate field `transport_type`"},
      {R"({"type":"trojan","transport_type":"grpc","service_name":"a","service_name":"a"})",
       "duplicate field `service_name`"},
      {R"({"type":"vmess","transport_type":"tcp","alter_id":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"vmess","transport_type":"tcp","alter_id":-1})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"type":"vmess","transport_type":"tcp","alter_id":0.0})",
       "invalid type: floating point `0.0`, expected u32"},
      {R"({"type":"vmess","transport_type":"tcp","alter_id":"0"})",
       "invalid type: string \"0\", expected u32"},
      {R"({"type":"vmess","transport_type":"tcp","alter_id":null})",
       "invalid type: null, expected u32"},
      {R"({"type":"vless","transport_type":"tcp","uuid":null})",
       "invalid type: null, expected a string"},
      {R"({"type":"vmess","uuid":"a","uuid":"a","transport_type":"tcp"})",
       "duplicate field `uuid`"},
      {R"({"type":"trojan","transport_type":"websocket","path":"/","headers":{"Host":1}})",
       "invalid type: integer `1`, expected a string"},
      {R"({"type":"trojan","transport_type":"websocket","path":"/","headers":[]})",
       "invalid type: sequence, expected a map"},
      // The own member's failure wins over the missing transport.
      {R"({"type":"vmess","alter_id":"x"})", "invalid type: string \"x\", expected u32"},
      {R"(["vmess"])", "invalid type: sequence, expected struct variant Protocol::VMess"},
      {R"(["vless","u"])", "invalid type: sequence, expected struct variant Protocol::VLESS"},
      {R"(["trojan"])", "invalid type: sequence, expected struct variant Protocol::Trojan"},
      {R"({"type":"vmess","security":"a","transport_type":"quic","security":"b"})",
       "duplicate field `security`"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.protocol);
    EXPECT_EQ(read_outcome(node_with_protocol(row.protocol)),
              at_protocol_end(row.protocol, row.message));
  }
}

// Output puts "type" first, then the variant's members, then transport_type, then the transport's
// members. VMess writes uuid, alter_id and security even when empty; VLESS writes an absent flow
// as null but leaves an absent encryption out; absent headers, host and path are written as null.
TEST(TransportJson, WritesTheKindAfterTheVariantMembers) {
  struct Row {
    Protocol protocol;
    std::string text;
  };
  const Row rows[] = {
      {VMess{"", 0, "", Tcp{}},
       R"({"type":"vmess","uuid":"","alter_id":0,"security":"","transport_type":"tcp"})"},
      {VMess{"u", 1, "auto", WebSocket{"/p", std::nullopt}},
       R"({"type":"vmess","uuid":"u","alter_id":1,"security":"auto","transport_type":"websocket",)"
       R"("path":"/p","headers":null})"},
      {Trojan{"pw", Tcp{}}, R"({"type":"trojan","password":"pw","transport_type":"tcp"})"},
      {Trojan{"pw", WebSocket{"/", HeaderMap{}}},
       R"({"type":"trojan","password":"pw","transport_type":"websocket","path":"/","headers":{}})"},
      {Trojan{"pw", WebSocket{"/", HeaderMap{{"Host", "h"}}}},
       R"({"type":"trojan","password":"pw","transport_type":"websocket","path":"/","headers":{"Host":"h"}})"},
      {VLESS{"u", std::nullopt, std::nullopt, Http2{}},
       R"({"type":"vless","uuid":"u","flow":null,"transport_type":"http2","host":null,"path":null})"},
      {VLESS{"u", "f", "e", Quic{"s"}},
       R"({"type":"vless","uuid":"u","flow":"f","encryption":"e","transport_type":"quic","security":"s"})"},
      {Trojan{"p", Grpc{"svc"}},
       R"({"type":"trojan","password":"p","transport_type":"grpc","service_name":"svc"})"},
      {Trojan{"p", HttpUpgrade{"/u", std::nullopt}},
       R"({"type":"trojan","password":"p","transport_type":"httpupgrade","path":"/u","host":null})"},
      // "security" once, as the VMess cipher: the quic security is not written.
      {VMess{"u", 0, "auto", Quic{"aes-128-gcm"}},
       R"({"type":"vmess","uuid":"u","alter_id":0,"security":"auto","transport_type":"quic"})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(protocol_text(row.protocol), row.text);
  }
}

// Under VMess the written text carries only the cipher as "security", so reading it back yields an
// empty Quic; under VLESS the quic security comes back intact.
TEST(TransportJson, VmessOverQuicReadsBackWithoutItsQuicSecurity) {
  VMess vmess{"u", 0, "auto", Quic{"aes-128-gcm"}};
  const std::string text = protocol_text(vmess);
  // Clearing the transport after writing gives the value that reading back can recover.
  vmess.transport = Quic{};
  EXPECT_EQ(parse_protocol_text(text), Protocol(vmess));
  const Protocol vless = VLESS{"u", std::nullopt, std::nullopt, Quic{"aes-128-gcm"}};
  EXPECT_EQ(parse_protocol_text(protocol_text(vless)), vless);
}

}  // namespace
}  // namespace quelt::node
