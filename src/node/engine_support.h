#pragma once
// The proxy engine kinds and which nodes each can run.
//
// Only mihomo is built into this program; the tables still answer for all
// three kinds, since stored choices and node checks name them. Pure
// functions.

#include <cstdint>
#include <optional>
#include <string_view>

#include "node/standard_node.h"

namespace quelt::node {

class EngineType {
 public:
  enum Kind : std::uint8_t { SingBox, Xray, Mihomo };

  constexpr EngineType(Kind kind) : kind_(kind) {}  // NOLINT: implicit by design
  constexpr operator Kind() const { return kind_; }

  // The kind a configured or typed name means: Unicode white space trimmed,
  // ASCII letters lower-cased, then exactly "sing-box" or "singbox",
  // "xray", or "mihomo", "clash" or "clashmeta"; anything else is none.
  [[nodiscard]] static std::optional<EngineType> from_name(std::string_view name);

  // "sing-box", "Xray", "mihomo": what logs and messages print.
  [[nodiscard]] std::string_view display_name() const;

 private:
  Kind kind_;
};

// Whether the kind can run the protocol of that name, compared byte for
// byte. sing-box refuses "ssr", "shadowsocksr" and "shadowtls"; mihomo
// refuses "shadowtls"; Xray accepts only "vmess", "vless", "trojan",
// "anytls", "wireguard" and "shadowsocks". Names that are no protocol are
// refused only by Xray.
[[nodiscard]] bool engine_supports_protocol(EngineType engine, std::string_view protocol_name);

// The protocol check, and for a VLESS node with encryption: never sing-box;
// Xray and mihomo when check_vless_encryption accepts it in their form.
[[nodiscard]] bool node_supported_by_engine(EngineType engine, const StandardNode& node);

}  // namespace quelt::node
