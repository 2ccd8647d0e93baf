/*
 * Builds mihomo WireGuard proxy entries for subscription nodes and for custom exits. Both paths
 * first refuse when a key is not padded Base64. They then write the keys and sort the local
 * addresses with add_local_addresses, refusing when none is usable. Finally they add "reserved"
 * through insert_wg_reserved, plus the MTU. Dropped addresses and wrong-length reserved lists only
 * log a warning.
 */
#include "config/wireguard_entry.h"

#include <fmt/format.h>

#include <utility>

#include "config/ip_text.h"
#include "platform/base64.h"
#include "platform/log.h"
#include "platform/unicode.h"

namespace quelt::config {
namespace {

constexpr std::string_view kTarget = "proxy_config::mihomo";

// The exit form uses this MTU when the exit sets none. Every exit entry gets the fixed keepalive.
constexpr std::uint16_t kDefaultExitMtu = 1280;
constexpr int kExitKeepaliveSeconds = 25;

using Refusal = std::unexpected<std::string>;

// mihomo loads any key that is padded standard Base64; the length is its
// own business.
bool key_is_base64(const std::optional<std::string>& key) {
  // An absent or empty key passes this check, because only its encoding is tested here.
  if (!key || key->empty()) return true;
  return base64::decode_strict(*key, base64::Alphabet::Standard, base64::Padding::With,
                               base64::TrailingBits::Allow)
      .has_value();
}

struct LabelledKey {
  std::string_view label;
  // A pointer lets the list borrow each key without copying it. The keys must outlive the call to
  // first_bad_key.
  const std::optional<std::string>* key;
};

// The label of the first key that is not Base64, if any.
std::optional<std::string_view> first_bad_key(std::initializer_list<LabelledKey> keys) {
  // The order of the list decides which label is reported: private before public before preshared.
  for (const LabelledKey& k : keys) {
    if (!key_is_base64(*k.key)) return k.label;
  }
  return std::nullopt;
}

// Puts each interface address into "ip" or "ipv6" (a later one of a family
// replaces an earlier one); false when none was usable.
bool add_local_addresses(json::OrderedValue& entry, const std::vector<std::string>& addresses,
                         std::string_view name) {
  bool accepted = false;
  for (const std::string& address : addresses) {
    std::string_view text = address;
    text = unicode::trim(text.substr(0, text.find('/')));
    if (parse_ipv4(text)) {
      entry["ip"] = std::string(text);
      accepted = true;
    } else if (parse_ipv6(text)) {
      entry["ipv6"] = std::string(text);
      accepted = true;
    } else {
      log::warn(kTarget,
                fmt::format("[MihomoGenerator] 「{}」WG 本地地址无法解析，已丢弃: {}", name, text));
    }
  }
  return accepted;
}

}  // namespace

void insert_wg_reserved(json::OrderedValue& entry,
                        const std::optional<std::vector<std::uint8_t>>& reserved,
                        std::string_view name) {
  if (!reserved) return;
  // The entry stays usable without "reserved". Only the key is left out.
  if (reserved->size() != 3) {
    log::warn(kTarget, fmt::format("[MihomoGenerator] 「{}」WG reserved 长度 {} 非 3 字节，已丢弃",
                                   name, reserved->size()));
    return;
  }
  entry["reserved"] = json::OrderedValue::array({(*reserved)[0], (*reserved)[1], (*reserved)[2]});
}

std::expected<void, std::string> add_wireguard_node_keys(json::OrderedValue& entry,
                                                         const node::StandardNode& node,
                                                         const node::WireGuard& wireguard) {
  const std::optional<std::string> private_key = wireguard.private_key;
  const std::optional<std::string> public_key = wireguard.peer_public_key;
  // The keys are checked before anything is written, so this refusal leaves the entry untouched.
  if (auto bad = first_bad_key({{"private-key", &private_key},
                                {"public-key", &public_key},
                                {"preshared-key", &wireguard.pre_shared_key}})) {
    return Refusal(
        fmt::format("WireGuard 节点「{}」{} 不是合法 base64，mihomo 无法加载", node.name, *bad));
  }
  entry["type"] = "wireguard";
  entry["private-key"] = wireguard.private_key;
  entry["public-key"] = wireguard.peer_public_key;
  std::vector<std::string> addresses;
  // The sorting follows the parse result, not the extra key, so an IPv4 text stored under "ipv6"
  // still lands in "ip".
  for (const char* key : {"ip", "ipv6"}) {
    const auto found = node.extra.find(key);
    if (found != node.extra.end() && found->second.is_string()) {
      addresses.push_back(found->second.get<std::string>());
    }
  }
  // By this point "type" and the keys are already written. This is why the caller must discard the
  // entry on refusal.
  if (!add_local_addresses(entry, addresses, node.name)) {
    return Refusal(fmt::format(
        "WireGuard 节点「{}」缺可用的本地接口地址（ip/ipv6），mihomo 无法加载", node.name));
  }
  if (wireguard.pre_shared_key) entry["preshared-key"] = *wireguard.pre_shared_key;
  insert_wg_reserved(entry, wireguard.reserved, node.name);
  if (wireguard.mtu) entry["mtu"] = *wireguard.mtu;
  return {};
}

std::expected<json::OrderedValue, std::string> wireguard_exit_to_mihomo_proxy(
    std::string_view entry_name, const exits::CustomExit& exit,
    std::optional<std::string_view> dialer_proxy) {
  // Exits have no preshared key, so only two keys are checked.
  if (auto bad = first_bad_key(
          {{"private-key", &exit.private_key}, {"public-key", &exit.peer_public_key}})) {
    return Refusal(
        fmt::format("自定义出口「{}」的 {} 不是合法 base64，mihomo 无法加载", entry_name, *bad));
  }
  json::OrderedValue entry = json::OrderedValue::object();
  entry["name"] = entry_name;
  entry["type"] = "wireguard";
  entry["server"] = exit.server;
  entry["port"] = exit.port;
  // Unlike the node form, an absent or empty key is left out of the entry altogether.
  if (exit.private_key && !exit.private_key->empty()) entry["private-key"] = *exit.private_key;
  if (exit.peer_public_key && !exit.peer_public_key->empty()) {
    entry["public-key"] = *exit.peer_public_key;
  }
  // An absent address list is treated as empty, which leads to the refusal.
  if (!add_local_addresses(entry, exit.local_address.value_or(std::vector<std::string>{}),
                           entry_name)) {
    return Refusal(fmt::format("自定义出口「{}」缺可用的 WireGuard 本地接口地址，mihomo 无法加载",
                               entry_name));
  }
  insert_wg_reserved(entry, exit.reserved, entry_name);
  entry["mtu"] = exit.mtu.value_or(kDefaultExitMtu);
  entry["udp"] = true;
  entry["persistent-keepalive"] = kExitKeepaliveSeconds;
  // "dialer-proxy" comes last and only when a dialer is given, so a single-hop exit has no such
  // key.
  if (dialer_proxy) entry["dialer-proxy"] = *dialer_proxy;
  return entry;
}

}  // namespace quelt::config
