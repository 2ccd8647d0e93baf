/*
 * Holds the tokenizing helpers that share-link readers have in common. split_query_link runs the
 * others in order: split_fragment percent-decodes the text after the last "#",
 * drop_slash_before_query_and_at uses replace_all to drop a slash before "?" and before "@", and
 * the text after the first "?" goes to parse_query_pairs. parse_host_port, query_bool and the
 * TrimmedPieces iterator behind split_alpn_list each work alone on pieces the readers hand them.
 */
#include "subscription/link_parts.h"

#include "platform/ascii_text.h"
#include "platform/log.h"
#include "platform/unicode.h"
#include "subscription/reader_log.h"

namespace quelt::subscription {
namespace {

// Replaces matches left to right without overlap. `from` must not be empty, or the search never
// moves forward.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(from, start);
    if (at == std::string_view::npos) break;
    out.append(text.substr(start, at - start));
    out.append(to);
    start = at + from.size();
  }
  out.append(text.substr(start));
  return out;
}

}  // namespace

Fragmented split_fragment(std::string_view text) {
  // Because the last "#" is used, "a#b#c" gives main "a#b" and fragment "c".
  const std::size_t hash = text.rfind('#');
  if (hash == std::string_view::npos) return {std::string(text), std::nullopt};
  return {std::string(text.substr(0, hash)), percent_decode_text(text.substr(hash + 1))};
}

std::optional<HostPort> parse_host_port(std::string_view text) {
  // The query is cut off before trailing slashes are dropped, so "h:80/?x" becomes "h:80/" and
  // then "h:80".
  text = text.substr(0, text.find('?'));
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);

  std::string_view host = text;
  std::optional<std::string_view> port_text;
  const std::size_t close = text.find(']');
  // Bracket handling needs a leading "[" and some "]"; otherwise the text is split at its last
  // colon.
  if (text.starts_with('[') && close != std::string_view::npos) {
    host = text.substr(1, close - 1);
    if (close + 1 < text.size() && text[close + 1] == ':') port_text = text.substr(close + 2);
  } else if (const std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }

  HostPort result{std::string(host), 443};
  if (port_text) {
    const auto port = parse_decimal_u16(*port_text);
    if (!port) {
      // The warning carries the port segment and only the length of the host.
      log::warn(kParserLogTarget, "[订阅解析] 端口非法，节点被丢弃",
                {{"port_seg", *port_text}, {"host_len", host.size()}});
      return std::nullopt;
    }
    result.port = *port;
  }
  return result;
}

bool parse_link_bool(std::string_view text) {
  text = unicode::trim(text);
  const std::string lower = ascii::lower(text);
  return lower == "true" || lower == "yes" || lower == "1";
}

std::optional<bool> query_bool(const QueryMap& query, std::string_view key,
                               std::string_view alias) {
  // An empty map returns early, before any lookup.
  if (query.empty()) return std::nullopt;
  // When `key` is present it decides even when its value reads false; `alias` is then not looked
  // at.
  if (const auto it = query.find(key); it != query.end()) return parse_link_bool(it->second);
  if (const auto it = query.find(alias); it != query.end()) return parse_link_bool(it->second);
  return std::nullopt;
}

std::optional<std::string> TrimmedPieces::next() {
  // Using <= lets the empty piece after a final separator be visited. Setting position_ to end+1
  // past the text's size ends the loop. For "a,,b" the pieces are "a", "", "b", and the blank one
  // is skipped.
  while (position_ <= text_.size()) {
    std::size_t end = position_;
    while (end < text_.size() && text_[end] != first_ && text_[end] != second_) ++end;
    const std::string_view piece = unicode::trim(text_.substr(position_, end - position_));
    position_ = end + 1;
    if (!piece.empty()) return std::string(piece);
  }
  return std::nullopt;
}

std::vector<std::string> split_alpn_list(std::string_view text) {
  std::vector<std::string> names;
  TrimmedPieces pieces = split_trimmed_pieces(text, ',', ' ');
  while (auto piece = pieces.next()) names.push_back(std::move(*piece));
  return names;
}

std::string drop_slash_before_query_and_at(std::string_view text) {
  // "/?" is replaced first: "h:1/?a/@b" becomes "h:1?a/@b" and then "h:1?a@b".
  return replace_all(replace_all(text, "/?", "?"), "/@", "@");
}

QueryLinkParts split_query_link(std::string_view after_scheme) {
  Fragmented split = split_fragment(after_scheme);
  // The fragment is removed before slashes are dropped, so a "/?" inside the name keeps its slash.
  const std::string main = drop_slash_before_query_and_at(split.main);
  const std::size_t mark = main.find('?');
  QueryLinkParts parts;
  parts.fragment = std::move(split.fragment);
  if (mark != std::string::npos)
    parts.query = parse_query_pairs(std::string_view(main).substr(mark + 1));
  // Without "?", mark is npos and the body is the whole of main.
  parts.body = main.substr(0, mark);
  return parts;
}

}  // namespace quelt::subscription
