/*
 * Turns a Shadowsocks plugin text into the "plugin" and "plugin-opts" entries of a node's `extra`.
 * parse_ss_plugin percent-decodes the text, takes the name before the first ";", then walks each
 * later ";" piece into an options object, renaming keys through option_key.
 */
#include "subscription/ss_plugin.h"

#include "foundation/redact.h"
#include "platform/log.h"
#include "platform/unicode.h"
#include "subscription/reader_log.h"
#include "subscription/reader_text.h"

namespace quelt::subscription {
namespace {

std::string_view option_key(std::string_view key) {
  if (key == "obfs") return "mode";
  if (key == "obfs-host") return "host";
  if (key == "obfs-uri") return "path";
  return key;
}

}  // namespace

std::map<std::string, json::Value> parse_ss_plugin(std::string_view plugin,
                                                   std::string_view node_name) {
  std::map<std::string, json::Value> extra;
  const std::string decoded = percent_decode_text(plugin);
  const std::string_view text = decoded;
  // With no ";" this is npos: the whole text becomes the name and the loop below runs zero times,
  // giving empty options.
  const std::size_t first_semicolon = text.find(';');
  std::string_view name = unicode::trim(text.substr(0, first_semicolon));
  if (name.empty()) {
    // Redacted after decoding: "obfs-password%3Dx" names no key before it.
    const RedactedText redacted = redact_sensitive(decoded);
    log::warn(kParserLogTarget, "⚠ [parser] SS plugin 参数无法解析，该节点大概率连不通",
              {{"node", node_name}, {"raw", truncate_to_char_boundary(redacted.view(), 60)}});
    return extra;
  }
  if (name == "obfs-local" || name == "simple-obfs") name = "obfs";

  json::Value options = json::Value::object();
  // Each round `start` sits on a ";" and the piece runs to the next ";" or the end;
  // "obfs-local;obfs=http;;obfs-host=x" yields "obfs=http", an empty piece that is skipped, and
  // "obfs-host=x", so {"mode":"http","host":"x"}.
  std::size_t start = first_semicolon;
  while (start != std::string_view::npos) {
    const std::size_t end = text.find(';', start + 1);
    const std::string_view piece = unicode::trim(
        text.substr(start + 1, end == std::string_view::npos ? end : end - start - 1));
    start = end;
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      // A bare key such as "fast-open" is stored as true.
      options[std::string(option_key(piece))] = true;
    } else {
      const std::string_view key = option_key(unicode::trim(piece.substr(0, eq)));
      options[std::string(key)] = std::string(unicode::trim(piece.substr(eq + 1)));
    }
  }

  log::info(kParserLogTarget, "[parser] SS 插件已解析进 extra",
            {{"node", node_name}, {"plugin", name}});
  extra.emplace("plugin", std::string(name));
  extra.emplace("plugin-opts", std::move(options));
  return extra;
}

}  // namespace quelt::subscription
