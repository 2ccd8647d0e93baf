#include "subscription/ssr_link.h"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "platform/log.h"
#include "platform/unicode.h"
#include "subscription/node_parts.h"
#include "subscription/reader_log.h"
#include "subscription/reader_text.h"

namespace quelt::subscription {
namespace {

constexpr std::string_view kSsrPrefix = "ssr://";

// Empty pieces are kept and n colons give n + 1 pieces, so the result is never empty.
std::vector<std::string_view> split_colons(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t colon = text.find(':', start);
    if (colon == std::string_view::npos) break;
    pieces.push_back(text.substr(start, colon - start));
    start = colon + 1;
  }
  pieces.push_back(text.substr(start));
  return pieces;
}

}  // namespace

std::optional<node::StandardNode> parse_ssr_link(std::string_view line) {
  if (!line.starts_with(kSsrPrefix)) return std::nullopt;
  const auto decoded = decode_base64_lenient(unicode::trim(line.substr(kSsrPrefix.size())));
  if (!decoded) return std::nullopt;

  std::string_view main = *decoded;
  std::optional<std::string_view> query_text;
  // Only the first "/?" splits; the query text may hold further "/?".
  if (const std::size_t mark = main.find("/?"); mark != std::string_view::npos) {
    query_text = main.substr(mark + 2);
    main = main.substr(0, mark);
  }

  const std::vector<std::string_view> pieces = split_colons(main);
  const std::size_t n = pieces.size();
  if (n < 6) {
    log::warn(kParserLogTarget,
              fmt::format("[parser] SSR URI 字段不足（期望 host:port:protocol:method:obfs:pass），"
                          "实际 {} 段",
                          n));
    return std::nullopt;
  }
  const std::string_view password_text = pieces[n - 1];
  const std::string_view obfs = pieces[n - 2];
  const std::string_view method = pieces[n - 3];
  const std::string_view protocol = pieces[n - 4];
  // An unreadable port becomes 0, which the check below refuses with its WARN line.
  const std::uint16_t port = parse_decimal_u16(pieces[n - 5]).value_or(0);
  // The host is what stands before the port, colons and all.
  const std::string_view host =
      main.substr(0, static_cast<std::size_t>(pieces[n - 5].data() - 1 - main.data()));

  if (host.empty() || port == 0) {
    log::warn(kParserLogTarget, "[parser] SSR 节点缺 host/port，跳过",
              {{"host", host}, {"port", static_cast<unsigned>(port)}});
    return std::nullopt;
  }

  const QueryMap query = query_text ? parse_query_pairs(*query_text) : QueryMap{};
  auto node = new_reader_node();
  if (!node) return std::nullopt;
  // Without a query, or without "remarks", the name is "SSR".
  node->name = query_b64_value(query, "remarks").value_or("SSR");
  node->group = query_b64_value(query, "group");
  node->server = std::string(host);
  node->port = port;
  node->protocol = node::ShadowsocksR{
      .method = std::string(method),
      .password = decode_base64_lenient(password_text).value_or(std::string(password_text)),
      .protocol = std::string(protocol),
      .protocol_param = query_b64_value(query, "protoparam"),
      .obfs = std::string(obfs),
      .obfs_param = query_b64_value(query, "obfsparam"),
  };
  return node;
}

}  // namespace quelt::subscription
