#pragma once
// The subscription parser: the text of one subscription document, in any
// of its five forms (share links, the same in Base64, Clash YAML, sing-box
// JSON, SIP008), to nodes in document order.
//
// Stateless; every call works on its own copy of the text and may run on
// any thread. The only outside effect is logging (target
// "proxy_subscription::parser").

#include <expected>
#include <string_view>
#include <vector>

#include "node/standard_node.h"
#include "subscription/subscription_error.h"

namespace quelt::subscription {

namespace SubscriptionParser {

// Leading byte-order marks are dropped, CR LF becomes LF and the text is
// trimmed; then the format is detected (subscription_format.h) and only that
// format is read. A single unusable entry only lowers the node count; the
// call fails only for the document as a whole:
//   InvalidFormat "订阅内容为空"                 nothing left after trimming
//   Decode        "订阅内容既不是 Base64，…"      neither Base64 nor share links
//   InvalidFormat "未解析出任何节点：…"          a share-link list without a node
//   Parse         "JSON 解析失败: …" / "YAML 解析失败: …" / "未找到 outbounds 数组" /
//                 "未找到 proxies 列表" / "SIP008 格式无效"
// A structured document whose entries all fail succeeds with no nodes;
// callers decide what an empty list means. Ends with an INFO summary of the
// node count per protocol, the time taken and the format.
[[nodiscard]] std::expected<std::vector<node::StandardNode>, SubscriptionError> parse(
    std::string_view content);

}  // namespace SubscriptionParser

// One share link per line: blank lines are passed over, lines with a known
// scheme go to parse_share_link, other lines are skipped (DEBUG, redacted
// head). No node at all fails with InvalidFormat "未解析出任何节点：共 {} 行，
// 其中 {} 行是节点 URI（{} 行解析失败），{} 行非 URI 已跳过" (non-blank lines,
// scheme lines, scheme lines without a node, skipped lines).
[[nodiscard]] std::expected<std::vector<node::StandardNode>, SubscriptionError> parse_uri_list(
    std::string_view text);

}  // namespace quelt::subscription
