#pragma once
// The Session: the record of one successful panel login (credential, panel
// address, panel kind), and its JSON form. The login returns it as JSON
// text; the front end stores that text and hands it back with every later
// panel call, which reads it with parse_session. The core keeps none.
//
// JSON form: one compact object with exactly the keys token, panel_url,
// panel_type (the variant name, e.g. "V2Board", never the display form) and
// api_prefix (a string, or null when absent), in this order.
//
// Pure functions; any thread.

#include <expected>
#include <string>
#include <string_view>

#include "foundation/core_error.h"
#include "panel/panel_records.h"

namespace quelt {

// Reads one Session object: keys in any order, unknown keys skipped,
// api_prefix missing or null is absent; a repeated key, a missing token,
// panel_url or panel_type, a panel_type that is not exactly a variant name,
// or anything after the object fails. A failure logs WARN "[Panel] Session
// 解析失败 len={}b err={}" (only the length and the reader's error: the text
// is mostly its token) and gives "config_session_parse_failed" through
// CoreError::internal.
[[nodiscard]] std::expected<panel::Session, CoreError> parse_session(std::string_view text);

// The JSON form above.
[[nodiscard]] std::string session_to_json(const panel::Session& session);

}  // namespace quelt
