#pragma once
// The core operations in front of the remote configuration fetcher: the
// object-storage source list read from JSON text and flattened, one fetch
// run to completion on the core's runtime, and the outcome as JSON text or
// a CoreError.
//
// Synchronous: the calling thread (not one of the core runtime's) blocks
// while the fetch runs. Nothing is kept between calls. Logs under target
// "proxy_ffi::quelt_core::resilience".

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core_error.h"

namespace quelt {

class QueltCore;

// The URLs of one list item: split at tab, line feed, carriage return,
// space, ',', ';', U+3000, U+FF0C and U+FF1B; each piece trimmed; empty
// pieces and repeats dropped; order kept.
[[nodiscard]] std::vector<std::string> flatten_oss_source(std::string_view item);

// Every item of a JSON array of strings flattened, each URL once at its
// first position. Anything else logs WARN "[{tag}] oss_urls_json 解析失败 …"
// and gives no URLs. `tag` only prefixes the log lines.
[[nodiscard]] std::vector<std::string> parse_oss_urls_json(std::string_view tag,
                                                           std::string_view text);

// {"config_json":"…","source":"oss_N"|"dns_txt","from_cache":false}, or
// config_fetch_failed when every source failed. The document is the
// application settings: a download over kMaxAppSettingsDocumentBytes fails
// that source. `dns_domain` empty: no DNS
// step; `decrypt_key` is only logged by its length.
[[nodiscard]] std::expected<std::string, CoreError> fetch_remote_config(
    QueltCore& core, std::string_view oss_urls_json, std::string_view dns_domain,
    std::string_view decrypt_key);

// {"decrypted_json":"…","empty_primary":bool,"source":"…"}: the document of
// fetch_remote_config passed through decrypt_content. Its errors unchanged.
[[nodiscard]] std::expected<std::string, CoreError> fetch_remote_config_decrypted(
    QueltCore& core, std::string_view oss_urls_json, std::string_view dns_domain,
    std::string_view decrypt_key);

}  // namespace quelt
