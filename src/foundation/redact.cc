#include "foundation/redact.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <vector>

#include "foundation/byte_ranges.h"
#include "foundation/panel_error_text.h"
#include "platform/ascii_text.h"
#include "platform/regex.h"
#include "platform/unicode.h"
#include "platform/url.h"

namespace quelt {
namespace {

constexpr std::string_view kRedacted = "<redacted>";

// Compared without regard to ASCII case. A panel's avatar address names the
// account as well as its e-mail does: a gravatar address carries the
// e-mail's MD5.
constexpr std::string_view kRedactKeys[] = {
    "password",    "obfs-password", "obfs_password", "uuid",          "key",       "PHPSESSID",
    "phpsessid",   "token",         "access_token",  "refresh_token", "auth_data", "session",
    "sessionid",   "session_id",    "secret",        "private_key",   "auth",      "email",
    "phone",       "mobile",        "trade_no",      "order_no",      "psk",       "pre-shared-key",
    "private-key", "passwd",        "avatar_url",    "gravatar",      "avatar"};

// The path segment after one of these is a subscription token.
constexpr std::string_view kRedactPathMarkers[] = {"/link/", "/sub/", "/subscribe/"};

constexpr std::string_view kQuerySeparators = "?&;";
constexpr std::string_view kSegmentEnds = "/?;&";

// Every name that ends in "token" names a credential too: "subToken",
// "ssrSubToken", "csrf_token".
constexpr std::string_view kTokenSuffix = "token";

bool ends_in_token(std::string_view name) {
  return name.size() >= kTokenSuffix.size() &&
         ascii::iequals(name.substr(name.size() - kTokenSuffix.size()), kTokenSuffix);
}

bool is_redact_key(std::string_view name) {
  return ends_in_token(name) ||
         std::any_of(std::begin(kRedactKeys), std::end(kRedactKeys),
                     [name](std::string_view key) { return ascii::iequals(name, key); });
}

// For each byte, the keys (bit i: kRedactKeys[i]) that end in it, either
// case: most "=" of a log line follow a byte that ends no key, or one or two.
constexpr std::array<std::uint32_t, 256> kKeysByLastByte = [] {
  static_assert(std::size(kRedactKeys) <= 32);
  std::array<std::uint32_t, 256> table{};
  for (std::size_t i = 0; i < std::size(kRedactKeys); ++i) {
    const char last = ascii::to_lower(kRedactKeys[i].back());
    table[static_cast<unsigned char>(last)] |= 1u << i;
    table[static_cast<unsigned char>(last - 'a' + 'A')] |= 1u << i;
  }
  return table;
}();

// Some key ends right before text[eq] (also inside longer names: "apikey=").
bool key_ends_at(std::string_view text, std::size_t eq) {
  for (std::uint32_t keys = kKeysByLastByte[static_cast<unsigned char>(text[eq - 1])]; keys != 0;
       keys &= keys - 1) {
    const std::string_view key = kRedactKeys[std::countr_zero(keys)];
    if (eq >= key.size() && ascii::iequals(text.substr(eq - key.size(), key.size()), key)) {
      return true;
    }
  }
  return false;
}

bool marker_starts_at(std::string_view text, std::size_t slash) {
  for (std::string_view marker : kRedactPathMarkers) {
    if (ascii::iequals(text.substr(slash, marker.size()), marker)) return true;
  }
  return false;
}

// Where the authority of a URL whose "://" ends just before `start` ends:
// at "/", "?", "#", a blank, a quote, an angle bracket or a backslash (a
// URL inside JSON or a log line), or at the end of the text. "<" ends it so
// that an already redacted user info is not taken up again.
std::size_t authority_end(std::string_view text, std::size_t start) {
  const std::size_t end = text.find_first_of("/?#\\\"'<> \t\n\v\f\r", start);
  return end == std::string_view::npos ? text.size() : end;
}

// The "@" that closes the user info of the URL whose authority starts at
// `start` (the last one, since a sloppy password may hold another "@");
// npos when the authority names no user.
std::size_t user_info_at(std::string_view text, std::size_t start) {
  const std::size_t end = authority_end(text, start);
  const std::size_t at = text.substr(start, end - start).rfind('@');
  return at == std::string_view::npos || at == 0 ? std::string_view::npos : start + at;
}

// Replaces the user info of every URL, whatever its scheme ("socks5://u:p@h"
// as well as "https://u:p@h"), with "<redacted>".
void redact_user_infos(std::string& work) {
  std::size_t from = 0;
  while (true) {
    const std::size_t mark = work.find("://", from);
    if (mark == std::string::npos) return;
    const std::size_t start = mark + 3;
    const std::size_t at = user_info_at(work, start);
    if (at == std::string::npos) {
      from = start;
      continue;
    }
    work.replace(start, at - start, kRedacted);
    from = start + kRedacted.size() + 1;
  }
}

// The bytes a path segment may hold up to where it ends in free text: a
// quote, a bracket, a comma, a blank or a non-ASCII character ends it, so
// that a URL in a sentence or in JSON yields its segments whole.
bool is_segment_char(char c) {
  return ascii::is_alnum(c) || std::string_view("-._~%!$*+=:@").find(c) != std::string_view::npos;
}

// A query value also holds "/" (standard Base64 does).
bool is_query_value_char(char c) { return is_segment_char(c) || c == '/'; }

// A secret carried in a URL: at least this many characters of the Base64
// or Base64url alphabets. Access tokens, UUIDs and the Base64 of an
// encrypted request path all read so; words with a dot, a blank or other
// punctuation (file names, versions, sentences) do not.
constexpr std::size_t kSecretMinSize = 16;

bool is_base64_char(char c) {
  return ascii::is_alnum(c) || c == '+' || c == '/' || c == '-' || c == '_';
}

bool is_base64_text(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0 && text[end - 1] == '=') --end;  // padding
  return text.size() >= kSecretMinSize && end > 0 &&
         std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(end), is_base64_char);
}

// Judged as the server reads it: "%2B" is "+", "%3D" is "=".
bool looks_like_secret(std::string_view text) {
  if (text.find('%') == std::string_view::npos) return is_base64_text(text);
  return is_base64_text(url::url_decode_component(text));
}

// Where the path segment starting at `start` (just after a "/") ends.
std::size_t segment_end(std::string_view text, std::size_t start) {
  std::size_t end = start;
  while (end < text.size() && is_segment_char(text[end])) ++end;
  return end;
}

// The segment after "//" is an authority (host and port) unless the "//"
// sits inside a path ("/a//b"): the host always stays readable.
bool starts_authority(std::string_view text, std::size_t start) {
  if (start < 2 || text[start - 2] != '/') return false;
  if (start == 2) return true;
  const char before = text[start - 3];
  return !is_segment_char(before) || before == ':';
}

// The end of a token-like path segment that starts at `start`, just after a
// "/"; npos when the segment there is not one.
std::size_t token_segment_end(std::string_view text, std::size_t start) {
  if (starts_authority(text, start)) return std::string_view::npos;
  const std::size_t end = segment_end(text, start);
  return looks_like_secret(text.substr(start, end - start)) ? end : std::string_view::npos;
}

bool is_name_char(char c) { return ascii::is_alnum(c) || c == '_' || c == '-'; }

// "url=https%3A%2F%2F…": a URL held percent-encoded in a query value, the
// form a subscription converter is given; "%253A" when encoded twice.
bool is_encoded_url(std::string_view value) {
  if (value.size() < 4 || !ascii::iequals(value.substr(0, 4), "http")) return false;
  value.remove_prefix(4);
  if (!value.empty() && ascii::to_lower(value.front()) == 's') value.remove_prefix(1);
  if (!value.starts_with('%')) return false;
  value.remove_prefix(1);
  while (value.starts_with("25")) value.remove_prefix(2);
  return value.size() >= 2 && ascii::iequals(value.substr(0, 2), "3a");
}

// Where the value of a query parameter starting at `start` ends.
std::size_t query_value_end(std::string_view text, std::size_t start) {
  std::size_t end = start;
  while (end < text.size() && is_query_value_char(text[end])) ++end;
  return end;
}

// The "=" at text[eq] follows the name of a query parameter: a run of name
// characters right after "?", "&" or ";".
bool is_query_assignment(std::string_view text, std::size_t eq) {
  std::size_t name_start = eq;
  while (name_start > 0 && is_name_char(text[name_start - 1])) --name_start;
  return name_start > 0 && kQuerySeparators.find(text[name_start - 1]) != std::string_view::npos;
}

bool query_value_needs_mask(std::string_view text, std::size_t eq) {
  if (!is_query_assignment(text, eq)) return false;
  const std::string_view value = text.substr(eq + 1, query_value_end(text, eq + 1) - eq - 1);
  return looks_like_secret(value) || is_encoded_url(value);
}

struct Presence {
  bool key_assignment = false;  // some key directly followed by "="
  bool path_marker = false;
  bool path_token = false;    // some path segment looks like a token
  bool query_secret = false;  // some query value looks like one or holds a URL
  bool user_info = false;     // some URL names a user
};

// One pass over the bytes, without lower-casing a copy: this is the path
// nearly every log line takes, and most of them hold neither.
Presence scan(std::string_view text) {
  Presence found;
  for (std::size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '=') {
      if (!found.key_assignment) found.key_assignment = key_ends_at(text, i);
      if (!found.query_secret) found.query_secret = query_value_needs_mask(text, i);
    } else if (c == '/') {
      // Every marker continues with "l" or "s".
      const char next = i + 1 < text.size() ? ascii::to_lower(text[i + 1]) : '\0';
      if (!found.path_marker && (next == 'l' || next == 's')) {
        found.path_marker = marker_starts_at(text, i);
      }
      if (!found.path_token)
        found.path_token = token_segment_end(text, i + 1) != std::string_view::npos;
      // The first slash of "://", so the byte loop tests no third byte.
      if (!found.user_info && next == '/' && text[i - 1] == ':') {
        found.user_info = user_info_at(text, i + 2) != std::string_view::npos;
      }
    } else {
      continue;
    }
    if (found.key_assignment && found.path_marker && found.path_token && found.query_secret &&
        found.user_info) {
      break;
    }
  }
  // A marker or a token may also open the text.
  if (text.starts_with('/')) {
    if (!found.path_marker) found.path_marker = marker_starts_at(text, 0);
    if (!found.path_token) found.path_token = token_segment_end(text, 1) != std::string_view::npos;
  }
  return found;
}

void redact_path_tokens(std::string& work) {
  for (std::string_view marker : kRedactPathMarkers) {
    std::size_t from = 0;
    while (true) {
      const std::size_t at = ascii::ifind(work, marker, from);
      if (at == std::string::npos) break;
      const std::size_t start = at + marker.size();
      const std::size_t end = std::min(work.find_first_of(kSegmentEnds, start), work.size());
      const std::string_view segment = std::string_view(work).substr(start, end - start);
      if (segment.empty()) {
        from = start;
      } else if (ascii::iequals(segment, kRedacted)) {
        from = end;
      } else {
        work.replace(start, end - start, kRedacted);
        from = start + kRedacted.size();
      }
    }
  }
}

// Every token-like path segment becomes "<redacted>"; the host and the
// other segments stay, so the URL keeps its shape.
void redact_token_segments(std::string& work) {
  for (std::size_t slash = work.find('/'); slash != std::string::npos;
       slash = work.find('/', slash + 1)) {
    const std::size_t end = token_segment_end(work, slash + 1);
    if (end == std::string::npos) continue;
    work.replace(slash + 1, end - slash - 1, kRedacted);
  }
}

RedactedText redact_at_depth(std::string_view text, int depth);

// How many times a URL may be found percent-encoded inside a query value of
// the one before; deeper, the value is masked whole rather than decoded again.
constexpr int kMaxEncodedUrlDepth = 4;

// Decoded, redacted as a URL of its own and encoded again.
std::string redact_encoded_url(std::string_view value, int depth) {
  if (depth >= kMaxEncodedUrlDepth) return std::string(kRedacted);
  const std::string decoded = url::url_decode_component(value);
  if (is_encoded_url(decoded))
    return url::url_encode_component(redact_encoded_url(decoded, depth + 1));
  return url::url_encode_component(redact_at_depth(decoded, depth + 1).view());
}

bool is_query_name(std::string_view name) {
  return std::all_of(name.begin(), name.end(), is_name_char);
}

// Every parameter after "?", "&" or ";": the value of a sensitive key goes
// up to the next separator; any other value that looks like a secret goes,
// and a URL held encoded in one is shown redacted.
std::string redact_query_values(std::string_view text, int depth) {
  std::size_t sep = text.find_first_of(kQuerySeparators);
  if (sep == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, sep));
  while (sep < text.size()) {
    out += text[sep];
    const std::size_t next = std::min(text.find_first_of(kQuerySeparators, sep + 1), text.size());
    const std::string_view part = text.substr(sep + 1, next - sep - 1);
    const std::size_t eq = part.find('=');
    if (eq != std::string_view::npos && is_redact_key(unicode::trim(part.substr(0, eq)))) {
      out += part.substr(0, eq);
      out += '=';
      out += kRedacted;
    } else if (eq != std::string_view::npos && is_query_name(part.substr(0, eq))) {
      const std::size_t end = query_value_end(part, eq + 1);
      const std::string_view value = part.substr(eq + 1, end - eq - 1);
      out += part.substr(0, eq + 1);
      if (is_encoded_url(value)) {
        out += redact_encoded_url(value, depth);
      } else {
        out += looks_like_secret(value) ? kRedacted : value;
      }
      out += part.substr(end);
    } else {
      out += part;
    }
    sep = next;
  }
  return out;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Where the value of a field starting at `start` ends within `content` (the
// line without its line break).
std::size_t value_end(std::string_view content, std::size_t start) {
  std::size_t p = start;
  while (p < content.size() && is_blank(content[p])) ++p;
  bool quoted = false;
  for (; p < content.size(); ++p) {
    const char c = content[p];
    if (quoted) {
      quoted = c != '"';
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',' || c == ';' || c == '\n' || c == ']' || c == '}') {
      break;
    }
  }
  return p;
}

// The lower-cased key of each kRedactKeys entry in its JSON ("\"key\":")
// and YAML ("key:") field forms.
struct FieldPatterns {
  std::string json;
  std::string yaml;
};

const std::vector<FieldPatterns>& field_patterns() {
  static const std::vector<FieldPatterns> patterns = [] {
    std::vector<FieldPatterns> out;
    for (std::string_view key : kRedactKeys) {
      const std::string lower_key = ascii::lower(key);
      out.push_back({fmt::format("\"{}\":", lower_key), fmt::format("{}:", lower_key)});
    }
    return out;
  }();
  return patterns;
}

void add_value_range(std::string_view lower, std::size_t start, std::vector<ByteRange>& ranges) {
  const std::size_t end = value_end(lower, start);
  if (end > start) ranges.push_back({start, end});
}

// A YAML key starts the line or follows a blank, or, in a flow mapping
// ("{password: x,uuid: y}"), the opening brace or a comma.
bool starts_flow_key(char before) { return is_blank(before) || before == '{' || before == ','; }

// Every JSON member whose name ends in "token" ("subToken", "ssrSubToken",
// "access_token"): the value after its colon.
void add_token_member_ranges(std::string_view lower, std::vector<ByteRange>& ranges) {
  constexpr std::string_view kNameEnd = "token\"";
  for (std::size_t at = lower.find(kNameEnd); at != std::string_view::npos;
       at = lower.find(kNameEnd, at + kNameEnd.size())) {
    std::size_t name_start = at;
    while (name_start > 0 && is_name_char(lower[name_start - 1])) --name_start;
    if (name_start == 0 || lower[name_start - 1] != '"') continue;
    std::size_t colon = at + kNameEnd.size();
    while (colon < lower.size() && is_blank(lower[colon])) ++colon;
    if (colon < lower.size() && lower[colon] == ':') add_value_range(lower, colon + 1, ranges);
  }
}

std::string redact_line(std::string_view line) {
  // The line break ("\n" or "\r\n") is never part of a value, so a key with
  // nothing after it cannot pull the next line into its replacement.
  std::size_t content_size = line.size();
  if (content_size > 0 && line[content_size - 1] == '\n') --content_size;
  if (content_size > 0 && line[content_size - 1] == '\r') --content_size;
  const std::string lower = ascii::lower(line.substr(0, content_size));

  // Every occurrence counts: a one-line document (a JSON reply, a node
  // list) holds the same key once per record.
  std::vector<ByteRange> ranges;
  for (const FieldPatterns& key : field_patterns()) {
    for (std::size_t at = lower.find(key.json); at != std::string::npos;
         at = lower.find(key.json, at + key.json.size())) {
      add_value_range(lower, at + key.json.size(), ranges);
    }
    for (std::size_t at = lower.find(key.yaml); at != std::string::npos;
         at = lower.find(key.yaml, at + key.yaml.size())) {
      if (at == 0 || starts_flow_key(lower[at - 1])) {
        add_value_range(lower, at + key.yaml.size(), ranges);
      }
    }
  }
  add_token_member_ranges(lower, ranges);
  if (ranges.empty()) return std::string(line);

  const std::vector<ByteRange> merged = merge_ranges(std::move(ranges));
  std::string out(line);
  for (auto it = merged.rbegin(); it != merged.rend(); ++it) {
    out.replace(it->start, it->end - it->start, " <redacted>");
  }
  return out;
}

// Where the value of a name=value pair that starts at `start` ends: a quoted
// value after its closing quote (or at the line's end), any other before a
// blank, a quote, a separator ("&", ";", ","), a backslash, an angle bracket
// or a closing bracket. An empty value (this also covers "<redacted>") is
// left alone.
std::size_t assigned_value_end(std::string_view text, std::size_t start) {
  if (start < text.size() && (text[start] == '"' || text[start] == '\'')) {
    const std::size_t close = text.find_first_of(std::string{text[start], '\n'}, start + 1);
    if (close == std::string_view::npos) return text.size();
    return text[close] == '\n' ? close : close + 1;
  }
  const std::size_t end = text.find_first_of(" \t\n\v\f\r\"'&;,\\<>)]}", start);
  return end == std::string_view::npos ? text.size() : end;
}

// Every name=value pair in free text whose name (the run of letters, digits,
// "_" and "-" before "=") is a key: the value becomes "<redacted>". Unlike
// the query pass of redact_sensitive this needs no "?" or "&" before the
// name, so "password=x" at the start of a line or after a blank is found.
std::string redact_key_values(std::string_view text) {
  std::string out;
  std::size_t copied = 0;
  for (std::size_t eq = text.find('='); eq != std::string_view::npos; eq = text.find('=', eq + 1)) {
    std::size_t name_start = eq;
    while (name_start > copied && is_name_char(text[name_start - 1])) --name_start;
    if (name_start == eq || !is_redact_key(text.substr(name_start, eq - name_start))) continue;
    const std::size_t end = assigned_value_end(text, eq + 1);
    if (end == eq + 1) continue;
    out.append(text.substr(copied, eq + 1 - copied));
    out.append(kRedacted);
    copied = end;
    eq = end - 1;
  }
  out.append(text.substr(copied));
  return out;
}

// JSON writers may escape "/" as "\/" (PHP panels do by default); a preview
// reads the same with plain slashes, and only then do its URLs look like
// URLs to the passes that follow.
std::string unescape_json_slashes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      if (text[i + 1] != '/') out += text[i];
      out += text[++i];
    } else {
      out += text[i];
    }
  }
  return out;
}

// Compiled once; nullptr only if a pattern were refused, which the tests rule
// out (the text then passes through unchanged rather than failing a log line).
const regex::Regex* compile_once(std::string_view pattern) {
  auto compiled = regex::Regex::compile(pattern);
  if (!compiled) return nullptr;
  return new regex::Regex(std::move(*compiled));
}

const regex::Regex* email_regex() {
  static const regex::Regex* const re =
      compile_once(R"([A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,})");
  return re;
}

// A URL ends at white space in the Unicode sense (White_Space; RE2's \s is
// ASCII only), at a quote, an angle bracket or a closing bracket.
const regex::Regex* url_regex() {
  static const regex::Regex* const re =
      compile_once(R"(https?://[^\t\n\v\f\r\x{85}\p{Z}"'<>)\]}]+)");
  return re;
}

std::string replace_matches(const regex::Regex* re, std::string_view text,
                            std::string (*replace)(std::string_view)) {
  if (re == nullptr) return std::string(text);
  return re->replace_all(
      text, [replace](const regex::Captures& groups) { return replace(groups[0]->text); });
}

}  // namespace

namespace {

RedactedText redact_at_depth(std::string_view text, int depth) {
  const Presence found = scan(text);
  if (!found.key_assignment && !found.path_marker && !found.path_token && !found.query_secret &&
      !found.user_info) {
    return RedactedText::unchanged(text);
  }
  std::string work(text);
  if (found.user_info) redact_user_infos(work);
  if (found.path_marker) redact_path_tokens(work);
  // Query values before path segments: a Base64 value holding "/" goes
  // whole, not only its part after the last "/".
  if (found.key_assignment || found.query_secret) work = redact_query_values(work, depth);
  if (found.path_token) redact_token_segments(work);
  return RedactedText::redacted(std::move(work));
}

}  // namespace

RedactedText redact_sensitive(std::string_view text) { return redact_at_depth(text, 0); }

std::string redact_credential_fields(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t newline = text.find('\n', pos);
    const std::size_t end = newline == std::string_view::npos ? text.size() : newline + 1;
    out += redact_line(text.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

RedactedText redact_emails_and_urls(std::string_view text) {
  if (text.find('@') == std::string_view::npos && text.find("http") == std::string_view::npos) {
    return RedactedText::unchanged(text);
  }
  const std::string urls_done = replace_matches(
      url_regex(), text, [](std::string_view url) { return redact_sensitive(url).str(); });
  return RedactedText::redacted(replace_matches(email_regex(), urls_done, mask_email));
}

namespace {

// The value of every JSON member whose name ends in "url" ("sub_url",
// "subscribe_url", "subUrl") that holds no scheme ("/s/<token>", relative to
// the panel) goes through redact_sensitive as a URL does; values with a
// scheme are found as URLs.
std::string redact_url_members(std::string text) {
  constexpr std::string_view kNameEnd = "url\"";
  for (std::size_t at = ascii::ifind(text, kNameEnd); at != std::string::npos;
       at = ascii::ifind(text, kNameEnd, at + kNameEnd.size())) {
    std::size_t name_start = at;
    while (name_start > 0 && is_name_char(text[name_start - 1])) --name_start;
    if (name_start == 0 || text[name_start - 1] != '"') continue;
    std::size_t open = at + kNameEnd.size();
    while (open < text.size() && is_blank(text[open])) ++open;
    if (open == text.size() || text[open] != ':') continue;
    ++open;
    while (open < text.size() && is_blank(text[open])) ++open;
    if (open == text.size() || text[open] != '"') continue;
    const std::size_t start = open + 1;
    const std::size_t close = std::min(text.find_first_of("\"\n", start), text.size());
    const std::string_view value = std::string_view(text).substr(start, close - start);
    if (value.find("://") != std::string_view::npos) continue;
    const RedactedText redacted = redact_sensitive(value);
    if (redacted.owns_copy()) text.replace(start, close - start, redacted.str());
  }
  return text;
}

}  // namespace

std::string redact_document_preview(std::string_view text) {
  // URLs before the free name=value pass: a query value masked first would
  // end the URL's match at "<" and leave redact_sensitive an empty value.
  const std::string fields =
      redact_url_members(redact_credential_fields(unescape_json_slashes(text)));
  std::string work = redact_emails_and_urls(fields).str();
  redact_user_infos(work);
  return redact_key_values(work);
}

std::string mask_email(std::string_view email) {
  const std::string_view trimmed = unicode::trim(email);
  const std::size_t at = trimmed.find('@');
  if (at == std::string_view::npos || at == 0) return "***";
  return fmt::format("{}***{}", take_chars(trimmed.substr(0, at), 3), trimmed.substr(at));
}

std::string_view truncate_to_char_boundary(std::string_view text, std::size_t max_bytes) {
  return text.substr(0, unicode::floor_char_boundary(text, max_bytes));
}

namespace {

// A preview cut inside a URL's authority, before the "@" of any user info,
// may end in a user name or password that nothing marks as one: the
// authority's unfinished tail is masked as a whole.
void mask_cut_authority(std::string& shown) {
  const std::size_t scheme_end = shown.rfind("://");
  if (scheme_end == std::string::npos) return;
  const std::size_t authority = scheme_end + 3;
  if (shown.find_first_of("/?#@ \t\r\n\"'<>", authority) != std::string::npos) return;
  if (authority == shown.size()) return;
  shown.replace(authority, std::string::npos, kRedacted);
}

// The start of the query value that `text` ends with, its "=" padding
// included; npos when it ends in no query value.
std::size_t trailing_query_value(std::string_view text) {
  std::size_t start = text.size();
  while (start > 0 && text[start - 1] == '=') --start;
  while (start > 0 && text[start - 1] != '=' && is_query_value_char(text[start - 1])) --start;
  if (start == 0 || text[start - 1] != '=' || !is_query_assignment(text, start - 1)) {
    return std::string_view::npos;
  }
  return start;
}

// A preview cut inside a secret of a URL ends in the secret's start, too
// short to look like one: that tail is masked when the whole path segment
// or query value in `text` is a secret (or a URL held encoded, whose cut
// tail the preview has encoded again).
void mask_cut_secret(std::string& shown, std::string_view text, std::string_view head) {
  if (const std::size_t value = trailing_query_value(head); value != std::string_view::npos) {
    const std::string_view whole = text.substr(value, query_value_end(text, value) - value);
    const std::size_t shown_value = trailing_query_value(shown);
    if (whole.size() > head.size() - value && shown_value != std::string::npos &&
        (looks_like_secret(whole) || is_encoded_url(whole))) {
      shown.replace(shown_value, std::string::npos, kRedacted);
      return;
    }
  }
  std::size_t start = head.size();
  while (start > 0 && is_segment_char(head[start - 1])) --start;
  if (start == head.size() || start == 0 || head[start - 1] != '/') return;
  const std::string_view tail = head.substr(start);
  if (!shown.ends_with(tail) || token_segment_end(text, start) == std::string_view::npos) return;
  shown.replace(shown.size() - tail.size(), std::string::npos, kRedacted);
}

// The preview of `head`, a cut of `text`.
std::string redacted_head_of(std::string_view text, std::string_view head) {
  std::string shown = redact_document_preview(head);
  if (head.size() < text.size()) {
    mask_cut_authority(shown);
    mask_cut_secret(shown, text, head);
  }
  return shown;
}

}  // namespace

std::string redacted_document_head(std::string_view text, std::size_t max_bytes) {
  return redacted_head_of(text, truncate_to_char_boundary(text, max_bytes));
}

std::string redacted_document_head_chars(std::string_view text, std::size_t max_chars) {
  return redacted_head_of(text, unicode::truncate_chars(text, max_chars));
}

std::string redact_url_path(std::string_view url) {
  const std::string_view trimmed = unicode::trim(url);
  const std::size_t scheme_end = trimmed.find("://");
  const bool has_scheme = scheme_end != std::string_view::npos;
  const std::string_view rest = has_scheme ? trimmed.substr(scheme_end + 3) : trimmed;
  const std::size_t cut = rest.find_first_of("/?");
  const std::string_view authority = rest.substr(0, cut);
  const std::size_t at = authority.rfind('@');
  const bool names_user = at != std::string_view::npos && at > 0;
  if (cut == std::string_view::npos && !names_user) return std::string(trimmed);
  const std::string host = names_user ? fmt::format("{}@{}", kRedacted, authority.substr(at + 1))
                                      : std::string(authority);
  const std::string path = cut == std::string_view::npos ? "" : fmt::format("/{}", kRedacted);
  if (has_scheme) return fmt::format("{}://{}{}", trimmed.substr(0, scheme_end), host, path);
  return host + path;
}

std::string redact_http_error(const http::HttpError& error, std::string_view request_url) {
  std::string text = error.message;
  if (request_url.empty()) return text;
  const std::string replacement = redact_sensitive(request_url).str();
  std::size_t pos = 0;
  while ((pos = text.find(request_url, pos)) != std::string::npos) {
    text.replace(pos, request_url.size(), replacement);
    pos += replacement.size();
  }
  return text;
}

}  // namespace quelt
