/*
 * Maps a typed name to an engine kind and decides whether a kind can run a node. The protocol name
 * is checked against a per-kind table first, and then the encryption of a VLESS node narrows the
 * answer. Xray's table is an allow list; sing-box uses a deny list and mihomo a single refused
 * name.
 */
#include "node/engine_support.h"

#include <algorithm>
#include <array>
#include <string>

#include "node/node_helpers.h"
#include "node/vless_encryption.h"
#include "platform/ascii_text.h"
#include "platform/unicode.h"

namespace quelt::node {

std::optional<EngineType> EngineType::from_name(std::string_view name) {
  // For example, " Sing-Box " folds to "sing-box", while "clash.meta" matches nothing and gives
  // none.
  const std::string folded = ascii::lower(unicode::trim(name));
  if (folded == "sing-box" || folded == "singbox") return EngineType::SingBox;
  if (folded == "xray") return EngineType::Xray;
  if (folded == "mihomo" || folded == "clash" || folded == "clashmeta") return EngineType::Mihomo;
  return std::nullopt;
}

std::string_view EngineType::display_name() const {
  switch (kind_) {
    case SingBox:
      return "sing-box";
    case Xray:
      return "Xray";
    case Mihomo:
      return "mihomo";
  }
  // Reached only for a kind_ outside the enumerators; callers then print an empty name.
  return "";
}

bool engine_supports_protocol(EngineType engine, std::string_view protocol_name) {
  const auto listed = [&](auto names) {
    return std::find(names.begin(), names.end(), protocol_name) != names.end();
  };
  switch (engine) {
    case EngineType::SingBox:
      return !listed(std::array<std::string_view, 3>{"ssr", "shadowsocksr", "shadowtls"});
    case EngineType::Xray:
      return listed(std::array<std::string_view, 6>{"vmess", "vless", "trojan", "anytls",
                                                    "wireguard", "shadowsocks"});
    case EngineType::Mihomo:
      return protocol_name != "shadowtls";
  }
  return false;
}

bool node_supported_by_engine(EngineType engine, const StandardNode& node) {
  if (!engine_supports_protocol(engine, protocol_tag(node.protocol))) return false;
  const auto* vless = std::get_if<VLESS>(&node.protocol);
  if (vless == nullptr) return true;
  // Absent, blank or "none" encryption means plain VLESS, which every kind that passed the
  // protocol check accepts.
  const std::optional<std::string> encryption = normalize_none(vless->encryption);
  if (!encryption) return true;
  if (engine == EngineType::SingBox) return false;
  // mihomo is checked in the Ordinary form; only Xray uses its own form.
  const VlessForm form = engine == EngineType::Xray ? VlessForm::Xray : VlessForm::Ordinary;
  return check_vless_encryption(*encryption, form).has_value();
}

}  // namespace quelt::node
