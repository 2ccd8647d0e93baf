#pragma once
// The custom exit store: one encrypted JSON document holding the user's
// custom exits, the one selected, the on/off switch and the WARP exit mode,
// in the engine directory that all engine kinds share (a data directory
// ending in "mihomo", "xray" or "sing-box" stands for its parent), under
// the opaque name of "custom_exits". Document:
//   {"list": [CustomExit objects], "selected": index or -1,
//    "enabled": bool, "warp_mode": "warp_over_proxy" | "proxy_over_warp" |
//    "warp_in_warp"}            (every key optional)
//
// Older versions kept the same document as plain "custom_exits.json" in the
// shared directory or in one of its "sing-box", "xray" and "mihomo"
// subdirectories. The first lookup moves it into the store; once the store
// is written, every plain copy is removed, since they hold passwords and
// private keys.
//
// Logs under target "proxy_ffi::quelt_core::engine". No lock guards the
// files: two processes migrating at once both write the same store, and the
// later removal of the legacy file fails with a warning.

#include <expected>
#include <string>
#include <string_view>

#include "core/engine_session.h"
#include "foundation/core_error.h"
#include "foundation/named_lock.h"

namespace quelt::exits {

// The store's path for the core's data directory. Migrates a legacy file
// first when the store does not exist: the shared directory's own
// "custom_exits.json" wins, else the first of "sing-box", "xray", "mihomo"
// that holds a readable one. A failed migration changes nothing and is
// retried by the next call. Never fails; problems are logged.
[[nodiscard]] std::string migrate_custom_exits(std::string_view data_dir);

// Reads the store (after migrate_custom_exits) into the session's custom
// exit fields: "list" (any JSON value) as its compact text, "selected" as
// the low 32 bits of an integer in the signed 64-bit range, "enabled" when a
// bool, "warp_mode" when a text. Absent keys, values of another kind and a
// document that is not an object leave their fields unchanged. A missing,
// unreadable, undecryptable or malformed store is logged and changes
// nothing. The session's lock is held only while the fields are assigned;
// when that lock is poisoned nothing changes and the result is the error
// "internal_lock_poisoned".
[[nodiscard]] std::expected<void, CoreError> load_custom_exits(std::string_view data_dir,
                                                               Cell<EngineSession>& session);

// Replaces the store at `path` with the encrypted `text` through the atomic
// store writer: on failure the previous store, if any, is left intact. The
// error is the encryption's text ("AES-256 encrypt failed: ...") or the
// write's ("write /dir/x: No space left on device").
[[nodiscard]] std::expected<void, std::string> write_custom_exit_store(std::string_view path,
                                                                       std::string_view text);

}  // namespace quelt::exits
