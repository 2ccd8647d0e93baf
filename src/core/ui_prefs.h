#pragma once
// The UI preferences store: the user's engine preferences that outlive the
// process (ad blocking, DNS override URL, LAN sharing, routing mode, engine
// override), kept in the session record and stored encrypted in
// "ui_prefs.json" in the data root of the core's data directory.
//
// The store holds encrypt_for_storage of one compact JSON object with the
// keys allow_lan, block_ads, custom_dns_url, engine_override and proxy_mode,
// in that order; a plain JSON file reads just as well. Several processes
// share the file: the last writer wins, and a reader that meets a damaged or
// half-written file keeps its defaults.
//
// An empty data directory switches the store off: nothing is read or
// written. No operation fails; a save that cannot encrypt or write logs a
// WARN and leaves the file as it was. The session cell is held only while
// its fields are read or set, never across file input or output.

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/engine_session.h"
#include "foundation/named_lock.h"
#include "platform/json.h"

namespace quelt {

// "ui_prefs.json" in resolve_data_root(data_dir).
[[nodiscard]] std::filesystem::path ui_prefs_path(std::string_view data_dir);

// The stored document, decrypted and parsed (any JSON value). None when
// data_dir is empty or the file is missing, unreadable, larger than any real
// preferences file, not UTF-8, undecryptable or not JSON. Logs nothing.
[[nodiscard]] std::optional<json::Value> read_ui_prefs_document(std::string_view data_dir);

// Reads the store into the session. Each key of the object is taken on its
// own, and each taken key logs its INFO line: block_ads and allow_lan when
// boolean; custom_dns_url when a non-blank text (kept as it is; logged with
// its path redacted); proxy_mode when a non-blank text (Unicode lower-cased,
// untrimmed: "direct" or "global", anything else rule); engine_override when
// a non-blank text (trimmed and ASCII lower-cased). Missing keys, other
// types and blank texts leave the session's value alone.
void restore_ui_prefs(std::string_view data_dir, Cell<EngineSession>& session);

// Writes the session's five preferences to the store through the atomic
// store writer (a 0600 file replacing the old one whole).
void save_ui_prefs(std::string_view data_dir, Cell<EngineSession>& session);

}  // namespace quelt
