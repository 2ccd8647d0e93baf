/*
 * Keeps five session settings (LAN sharing, ad blocking, DNS override, proxy mode, engine
 * override) across runs in an encrypted JSON file in the data root. save_ui_prefs copies them
 * under the session lock, dumps, encrypts and writes the file atomically; restore_ui_prefs reads
 * at most 1 MiB, decrypts, parses and copies each usable member back. A failed read of any kind
 * leaves the session untouched, and a missing, wrongly typed or blank member keeps the current
 * session value while the others still apply. An empty data_dir turns both off.
 */
#include "core/ui_prefs.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "config/generator_inputs.h"
#include "core/data_root.h"
#include "foundation/redact.h"
#include "foundation/storage_crypto.h"
#include "platform/ascii_text.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/unicode.h"

namespace quelt {
namespace {

constexpr std::string_view kTarget = "proxy_ffi::quelt_core::engine";
constexpr std::string_view kUiPrefsFileName = "ui_prefs.json";

// Five small values; anything this large is not a preferences file.
constexpr std::size_t kMaxPrefsBytes = 1024 * 1024;

// A text member that is not blank; nullptr otherwise.
const std::string* non_blank_text(const json::Value& document, std::string_view key) {
  const json::Value* value = json::member(document, key);
  if (value == nullptr || !value->is_string()) return nullptr;
  const std::string& text = value->get_ref<const std::string&>();
  // The pointer points into `document` and is valid only while it lives; the text is returned
  // untrimmed.
  return unicode::trim(text).empty() ? nullptr : &text;
}

const json::Value* boolean(const json::Value& document, std::string_view key) {
  const json::Value* value = json::member(document, key);
  // Only JSON true or false; the string "true" or the number 1 is refused.
  return value != nullptr && value->is_boolean() ? value : nullptr;
}

json::Value optional_text(const std::optional<std::string>& text) {
  // An unset value is stored as null, which restore then skips, keeping the session's value.
  return text ? json::Value(*text) : json::Value(nullptr);
}

}  // namespace

std::filesystem::path ui_prefs_path(std::string_view data_dir) {
  return std::filesystem::path(resolve_data_root(data_dir)) / kUiPrefsFileName;
}

std::optional<json::Value> read_ui_prefs_document(std::string_view data_dir) {
  if (data_dir.empty()) return std::nullopt;
  auto stored = fs::read_file(ui_prefs_path(data_dir), kMaxPrefsBytes);
  // The stored, still encrypted, text must be UTF-8 before it is decrypted.
  if (!stored || !unicode::is_valid_utf8(*stored)) return std::nullopt;
  // An undecryptable file reads as the empty text, which is no JSON.
  auto document = json::parse(decrypt_for_storage(*stored));
  if (!document) return std::nullopt;
  return std::move(*document);
}

void restore_ui_prefs(std::string_view data_dir, Cell<EngineSession>& session) {
  const std::optional<json::Value> document = read_ui_prefs_document(data_dir);
  if (!document) return;
  // All members are applied under one session lock, so no reader sees some restored and others
  // not.
  auto s = lock_recover(session, "session");
  if (!document->is_object()) return;

  if (const json::Value* block_ads = boolean(*document, "block_ads")) {
    s->block_ads = block_ads->get<bool>();
    log::info(kTarget, "已从 ui_prefs 恢复广告过滤开关", {{"block_ads", s->block_ads}});
  }
  if (const std::string* dns = non_blank_text(*document, "custom_dns_url")) {
    // Stored untrimmed; only the log shows it redacted.
    s->custom_dns_url = *dns;
    log::info(kTarget, "已从 ui_prefs 恢复 DNS override", {{"dns", redact_url_path(*dns)}});
  }
  if (const json::Value* allow_lan = boolean(*document, "allow_lan")) {
    s->allow_lan = allow_lan->get<bool>();
    log::info(kTarget, "已从 ui_prefs 恢复局域网共享", {{"allow_lan", s->allow_lan}});
  }
  if (const std::string* mode = non_blank_text(*document, "proxy_mode")) {
    const config::ProxyMode restored = config::proxy_mode_from_text(*mode);
    // Kept in the session as the enum's 8-bit value.
    s->proxy_mode = static_cast<std::uint8_t>(restored);
    log::info(kTarget, "已从 ui_prefs 恢复代理模式",
              {{"proxy_mode", config::proxy_mode_text(restored)}});
  }
  if (const std::string* engine = non_blank_text(*document, "engine_override")) {
    // Example: " Mihomo " is stored as "mihomo"; the log shows the raw text.
    s->engine_override = ascii::lower(unicode::trim(*engine));
    log::info(kTarget, "已从 ui_prefs 恢复引擎覆盖", {{"engine", *engine}});
  }
}

void save_ui_prefs(std::string_view data_dir, Cell<EngineSession>& session) {
  if (data_dir.empty()) return;
  // json::Value keeps its keys sorted, which is the stored order.
  json::Value document = json::Value::object();
  {
    auto s = lock_recover(session, "session");
    // The values are copied under the session lock, which is released before encryption and the
    // disk write.
    document["allow_lan"] = s->allow_lan;
    document["block_ads"] = s->block_ads;
    document["custom_dns_url"] = optional_text(s->custom_dns_url);
    document["engine_override"] = optional_text(s->engine_override);
    // Saved as text, so restore reads it back through proxy_mode_from_text.
    document["proxy_mode"] = config::proxy_mode_text(static_cast<config::ProxyMode>(s->proxy_mode));
  }

  auto encrypted = encrypt_for_storage(json::dump(document));
  if (!encrypted) {
    log::warn(kTarget, "ui_prefs 加密失败", {{"error", encrypted.error()}});
    // The file on disk is left as it was.
    return;
  }
  // A failed write is only logged; the caller is not told.
  if (auto written = fs::write_file_atomic(ui_prefs_path(data_dir), *encrypted); !written) {
    log::warn(kTarget, "ui_prefs 写盘失败，设置可能不持久", {{"error", written.error().message()}});
  }
}

}  // namespace quelt
