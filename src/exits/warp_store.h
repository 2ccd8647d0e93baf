#pragma once
// The stored WARP accounts: the first account and a second one (for the
// warp_in_warp exit mode), each an encrypted, pretty-printed JSON document
// under an opaque name in the engine directory that all engine kinds share
// (an engine data directory ending in "mihomo", "xray" or "sing-box" stands
// for its parent). Files that older versions kept as "warp_config.json" and
// "warp2_config.json" are moved to the opaque names first.
//
// Each save replaces the whole file through the atomic store writer (owner-
// only, never half-written). No lock is taken: saves of one account from
// several processes at once are not coordinated; the last rename wins.
// Logs under target "proxy_config::warp"; keys and the token never reach a
// log line.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "exits/warp_config.h"

namespace quelt::exits {

// The document as stored before encryption: the ten keys in declaration
// order, two-space indent, `reserved` one number per line ("[]" when empty).
[[nodiscard]] std::string warp_config_document(const WarpConfig& config);

// Saves the first account. The error texts are "加密 WARP 配置失败: {}" and
// "保存 WARP 配置失败: {}" with the failure's text.
[[nodiscard]] std::expected<void, std::string> save_warp_config(std::string_view data_dir,
                                                                const WarpConfig& config);

// Saves the second account; errors as above with "WARP2".
[[nodiscard]] std::expected<void, std::string> save_warp2_config(std::string_view data_dir,
                                                                 const WarpConfig& config);

// The second account, or nothing when its file is missing, unreadable, not
// UTF-8, undecryptable or not a complete account (each logged). A plain
// JSON file loads as well. Reading is strict: all ten keys with values of
// their types, none repeated; other keys are ignored.
[[nodiscard]] std::optional<WarpConfig> load_warp2_config(std::string_view data_dir);

}  // namespace quelt::exits
