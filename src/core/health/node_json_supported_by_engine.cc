/*
 * Decides from a node's raw JSON whether a given engine kind can run it. The protocol "type" is
 * checked against the kind's unsupported list; for VLESS, the "encryption" is checked as well.
 * Anything the rules cannot read counts as runnable.
 */
#include "core/health/node_json_supported_by_engine.h"

#include <string>

#include "core/cli_support.h"
#include "node/node_helpers.h"
#include "node/vless_encryption.h"
#include "platform/ascii_text.h"

namespace quelt {
namespace {

// The text of member `key`, or null when it is missing or not a text.
const std::string* text_member(const json::Value& object, std::string_view key) {
  const json::Value* value = json::member(object, key);
  return value != nullptr && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

}  // namespace

bool node_json_supported_by_engine(std::optional<node::EngineType> engine,
                                   const json::Value& node) {
  // With no engine kind there is nothing to test against, so every node passes.
  if (!engine) return true;
  const json::Value* protocol = json::member(node, "protocol");
  if (protocol == nullptr || !protocol->is_object()) return true;
  const std::string* type = text_member(*protocol, "type");
  if (type == nullptr || type->empty()) return true;
  if (protocol_unsupported_by_engine(*engine, *type)) return false;
  if (!ascii::iequals(*type, "vless")) return true;
  const std::string* encryption_text = text_member(*protocol, "encryption");
  if (encryption_text == nullptr) return true;
  // No value here means "none" (in any case) or an equivalent, which every kind runs.
  const std::optional<std::string> encryption = node::normalize_none(*encryption_text);
  if (!encryption) return true;
  // sing-box rejects VLESS with any encryption other than none.
  if (*engine == node::EngineType::SingBox) return false;
  // Xray checks the encryption in its own form; every other kind uses the ordinary form.
  const node::VlessForm form =
      *engine == node::EngineType::Xray ? node::VlessForm::Xray : node::VlessForm::Ordinary;
  return node::check_vless_encryption(*encryption, form).has_value();
}

}  // namespace quelt
