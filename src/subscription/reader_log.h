#pragma once
// What the subscription readers, the parser and the fetcher share for
// logging: one log target, so that a filter directive for the parser
// reaches all of them, and the preview of document text, which never shows
// a credential, a URL token or user info, or an e-mail address.

#include <cstddef>
#include <string>
#include <string_view>

namespace quelt::subscription {

inline constexpr std::string_view kParserLogTarget = "proxy_subscription::parser";

// The first `max_bytes` of the text (cut back to a UTF-8 character start)
// through redact_document_preview. Cutting first bounds the work on large
// documents.
[[nodiscard]] std::string redacted_preview(std::string_view text, std::size_t max_bytes);

}  // namespace quelt::subscription
