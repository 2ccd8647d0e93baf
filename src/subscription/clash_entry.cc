/*
 * Finds the members of a Clash proxy entry in one pass: a compile-time hash table maps each known
 * key text to its ClashKey index, and the constructor stores each recognized member at that index,
 * skipping unknown keys. kKeyTexts is also read by enum index, so its order must follow ClashKey.
 */
#include "subscription/clash_entry.h"

#include <optional>

namespace quelt::subscription {
namespace {

// In the order of ClashKey.
constexpr std::array<std::string_view, kClashKeyCount> kKeyTexts = {
    "name",
    "server",
    "port",
    "type",
    "network",
    "uuid",
    "password",
    "cipher",
    "sni",
    "servername",
    "tls",
    "skip-cert-verify",
    "alpn",
    "reality-opts",
    "client-fingerprint",
    "ws-path",
    "path",
    "ws-opts",
    "h2-opts",
    "http-opts",
    "grpc-opts",
    "grpc-service-name",
    "flow",
    "encryption",
    "alterId",
    "protocol",
    "protocol-param",
    "protocolparam",
    "obfs",
    "obfs-param",
    "obfsparam",
    "obfs-password",
    "auth",
    "up",
    "down",
    "congestion-controller",
    "disable-sni",
    "reduce-rtt",
    "udp-relay-mode",
    "private-key",
    "public-key",
    "preshared-key",
    "reserved",
    "mtu",
    "version",
    "host",
    "plugin",
    "plugin-opts",
    "hop-ports",
    "packet-encoding",
    "xudp",
    "udp-over-tcp",
    "ports",
    "hop-interval",
    "ip",
    "ipv6",
    "smux",
    "tfo",
    "ip-version",
};

// An open-addressing table from a key's hash to its ClashKey, built at
// compile time: a member's key costs one hash and, when it is known, one
// comparison.
constexpr std::size_t kSlots = 256;
// The assertion keeps every index below kEmpty and the table under a third full, so a free slot
// always exists and each probe loop ends.
constexpr std::uint8_t kEmpty = 0xFF;
static_assert(kClashKeyCount < kEmpty && kClashKeyCount * 3 < kSlots);

// The hash starts from the length, then multiplies by 31 and adds each byte: for "ip", 2*31+105 =
// 167, 167*31+112 = 5289, and 5289 % 256 gives slot 169.
constexpr std::size_t slot_of(std::string_view key) {
  std::uint32_t hash = static_cast<std::uint32_t>(key.size());
  for (const char c : key) hash = hash * 31 + static_cast<unsigned char>(c);
  return hash % kSlots;
}

constexpr std::array<std::uint8_t, kSlots> kTable = [] {
  std::array<std::uint8_t, kSlots> table{};
  table.fill(kEmpty);
  for (std::size_t i = 0; i < kClashKeyCount; ++i) {
    std::size_t slot = slot_of(kKeyTexts[i]);
    while (table[slot] != kEmpty) slot = (slot + 1) % kSlots;
    table[slot] = static_cast<std::uint8_t>(i);
  }
  return table;
}();

// Linear probing, as in the build: follows the chain from the key's slot, wrapping from 255 to 0,
// until a match or a free slot, where an unknown key gives nothing.
std::optional<std::size_t> index_of(std::string_view key) {
  for (std::size_t slot = slot_of(key); kTable[slot] != kEmpty; slot = (slot + 1) % kSlots) {
    if (kKeyTexts[kTable[slot]] == key) return kTable[slot];
  }
  return std::nullopt;
}

}  // namespace

std::string_view clash_key_text(ClashKey key) { return kKeyTexts[static_cast<std::size_t>(key)]; }

ClashEntry::ClashEntry(yaml::Node entry) {
  if (!entry.is_mapping()) return;
  for (const yaml::Node member : entry) {
    // A key repeated in the entry keeps its last member.
    if (const auto index = index_of(member.key())) members_[*index] = member;
  }
}

}  // namespace quelt::subscription
