/*
 * Checks three readers of Clash-style YAML values: a truthiness reader, a bandwidth reader that
 * gives a 32-bit count of megabits, and the transport options chosen from an entry by network
 * name. Each test runs a table of rows through one reader. Each scalar is built from one line of
 * YAML, so it keeps the type a document would give it. SCOPED_TRACE tags every failure with its
 * row.
 */
#include "subscription/clash_values.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/yaml_tree.h"
#include "subscription/reader_test_util.h"

namespace quelt::subscription {
namespace {

using test::yaml_value;

// A tree of the one-line YAML mapping "v: text", so the scalar is typed as
// a document types it; its value is the root's member "v".
yaml::Tree scalar_tree(std::string_view text) {
  return yaml::Tree::from_json(yaml_value("v: " + std::string(text)));
}

// Integers count as true when non-zero, up to the signed 64-bit maximum; 9223372036854775808 is
// one past that and gives no answer. Quoted words are trimmed and matched without case, while
// 'on', a float, null and a list all give no answer.
TEST(ClashValues, YamlTruthyReadsBooleansIntegersAndWords) {
  struct Row {
    std::string_view yaml;
    std::optional<bool> truthy;
  };
  const Row rows[] = {
      {"true", true},
      {"False", false},
      {"1", true},
      {"0", false},
      {"-3", true},
      {"9223372036854775807", true},
      {"9223372036854775808", std::nullopt},
      {"' YES '", true},
      {"'No'", false},
      {"'1'", true},
      {"'0'", false},
      {"'on'", std::nullopt},
      {"1.0", std::nullopt},
      {"~", std::nullopt},
      {"[true]", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.yaml);
    const yaml::Tree tree = scalar_tree(row.yaml);
    EXPECT_EQ(yaml_truthy(tree.root().member("v")), row.truthy);
  }
  // A default-constructed node stands for a missing member and gives no answer rather than false.
  EXPECT_EQ(yaml_truthy(yaml::Node()), std::nullopt);
}

// 4294967295 is the 32-bit maximum and passes, while one more fails. A float scalar gives nothing.
// The text '1.5 Gbps' keeps only its leading 1, with no unit conversion. A leading space or minus
// sign gives nothing.
TEST(ClashValues, BandwidthTakesSmallIntegersAndLeadingDigits) {
  struct Row {
    std::string_view yaml;
    std::optional<std::uint32_t> mbps;
  };
  const Row rows[] = {
      {"4294967295", 4294967295u}, {"4294967296", std::nullopt},
      {"'100 Mbps'", 100u},        {"1.5 Gbps", 1u},
      {"' 100'", std::nullopt},    {"-1", std::nullopt},
      {"2.5", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.yaml);
    const yaml::Tree tree = scalar_tree(row.yaml);
    EXPECT_EQ(clash_bandwidth_mbps(tree.root().member("v")), row.mbps);
  }
}

// ws and websocket read ws-opts, http reads http-opts even when h2-opts is present, h2 reads
// h2-opts and grpc reads only a service name. tcp and quic read nothing. For ws the first item of
// a path list is taken. The numeric host and the list under Host are passed over for the text in
// the lower-case host header. A ws-opts that is not a mapping gives nothing.
TEST(ClashValues, TransportOptionsFollowTheNetwork) {
  struct Row {
    std::string_view entry;
    std::string_view network;
    std::optional<std::string> path;
    std::optional<std::string> host;
  };
  const Row rows[] = {
      {"{ws-opts: {path: [/a, /b], host: 5, headers: {Host: [], host: h.example}}}", "ws", "/a",
       "h.example"},
      {"{ws-opts: {path: /a}}", "websocket", "/a", std::nullopt},
      {"{ws-opts: /a}", "ws", std::nullopt, std::nullopt},
      {"{http-opts: {path: /p, host: h}, h2-opts: {path: /h2}}", "http", "/p", "h"},
      {"{h2-opts: {path: /h2}}", "h2", "/h2", std::nullopt},
      // A "grpc-service-name" inside "grpc-opts" decides even when unusable.
      {"{grpc-opts: {grpc-service-name: 5}, grpc-service-name: top}", "grpc", std::nullopt,
       std::nullopt},
      {"{grpc-opts: {}, grpc-service-name: top}", "grpc", "top", std::nullopt},
      {"{ws-opts: {path: /a}}", "tcp", std::nullopt, std::nullopt},
      {"{ws-opts: {path: /a}}", "quic", std::nullopt, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.network) + " " + std::string(row.entry));
    const yaml::Tree entry = yaml::Tree::from_json(yaml_value(row.entry));
    const ClashTransportOpts options = clash_transport_opts(ClashEntry(entry.root()), row.network);
    EXPECT_EQ(options.path, row.path);
    EXPECT_EQ(options.host, row.host);
  }
}

}  // namespace
}  // namespace quelt::subscription
