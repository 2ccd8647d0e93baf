#pragma once
// What the subscription readers, the parser and the fetcher share for
// logging: one log target, so that a filter directive for the parser
// reaches all of them. Their previews of document text come from
// redacted_document_head, which never shows a credential, a URL token or
// user info, or an e-mail address.

#include <string_view>

namespace quelt::subscription {

inline constexpr std::string_view kParserLogTarget = "proxy_subscription::parser";

}  // namespace quelt::subscription
