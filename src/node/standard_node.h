#pragma once
// StandardNode, the normalized proxy node, and its compact JSON form.
//
// Node lists cross the core's surface and are cached as compact JSON text:
// an array whose elements are the object form of this record. Reading is
// lenient (members in any order, unknown keys skipped at every level, null
// read like an absent optional) but strict about kinds and repeated known
// keys, and fails with serde_json's texts and positions; see
// platform/json_reader.h. The record is also readable in its array form
// (fields by position).
//
// Writing is compact, in declaration order, with every absent optional
// written as null except "rate" (left out when none). Everything written
// reads back equal, with one loss: a VMess node over the quic transport
// keeps its VMess cipher under the shared "security" key, so its quic
// security reads back as none.
//
// Plain data; functions are pure.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "node/protocol.h"
#include "platform/json.h"
#include "platform/json_reader.h"

namespace quelt::node {

struct RealityConfig {
  std::string public_key;
  std::optional<std::string> short_id;
  bool operator==(const RealityConfig&) const = default;
};

struct TlsConfig {
  bool enabled = false;
  std::optional<std::string> server_name;  // sent as SNI
  bool insecure = false;                   // skip certificate verification
  std::optional<std::vector<std::string>> alpn;
  std::optional<RealityConfig> reality;
  std::optional<std::string> fingerprint;  // client fingerprint name
  bool operator==(const TlsConfig&) const = default;
};

// The last known delay of a node.
struct Latency {
  enum class Kind { Value, Timeout, Unknown };

  Kind kind = Kind::Unknown;
  std::uint32_t delay = 0;  // the measured delay (Value only; 0 otherwise)

  static Latency value(std::uint32_t delay) { return Latency{Kind::Value, delay}; }
  static Latency timeout() { return Latency{Kind::Timeout, 0}; }
  static Latency unknown() { return Latency{}; }
  bool operator==(const Latency&) const = default;
};

struct StandardNode {
  std::string id;
  std::string name;
  std::string server;
  std::uint16_t port = 0;  // 0 is a valid value
  Protocol protocol;
  TlsConfig tls;
  std::optional<std::string> group;
  std::optional<std::string> subscription_id;  // the subscription source that supplied it
  Latency latency;
  std::optional<double> rate;  // traffic rate multiplier
  // Further attributes. Written in key order; values are kept as read
  // (objects inside them sorted by key).
  std::map<std::string, json::Value> extra;

  bool operator==(const StandardNode&) const = default;

  // Reads one node at the source's position (object or array form).
  [[nodiscard]] static std::expected<StandardNode, json::JsonError> deserialize(
      json::Source& source);
  // Appends the compact JSON object.
  void serialize(std::string& out) const;
};

// Reads a TLS object (or array) at the source's position.
[[nodiscard]] std::expected<TlsConfig, json::JsonError> read_tls(json::Source& source);
// Reads any JSON value and classifies it: {"Value":n} with n a u32 integer
// gives Value n, any other number there Timeout; the string "Timeout"
// gives Timeout; everything else Unknown. Fails only on malformed JSON.
[[nodiscard]] std::expected<Latency, json::JsonError> read_latency(json::Source& source);
// Appends the compact TLS object with all six keys.
void write_tls(std::string& out, const TlsConfig& tls);

// One node; only JSON white space may follow it.
[[nodiscard]] std::expected<StandardNode, json::JsonError> parse_node_json(std::string_view text);
// A JSON array of nodes, in order; the first node that fails fails the list.
[[nodiscard]] std::expected<std::vector<StandardNode>, json::JsonError> parse_node_list_json(
    std::string_view text);

}  // namespace quelt::node
