/*
 * Splits URLs with libcurl's URL API, and encodes or decodes URL components and form bodies by
 * hand. split_url parses into a curl handle and copies each part out through get_part;
 * redacted_url builds on it to keep only scheme, host and port. url_error_from turns curl's error
 * codes into the kinds callers see. The encoders share one escape routine that writes %XX with
 * upper-case hex digits.
 */
#include "platform/url.h"

#include <memory>

#include "platform/ascii_text.h"
#include "platform/curl_url_handle.h"

namespace quelt::url {
namespace {

// Reads one part; an absent part (CURLUE_NO_*) reads as empty.
std::string get_part(CURLU* handle, CURLUPart part) {
  // curl allocates the returned text, so it is copied and released with curl_free; a missing part
  // or any failure gives an empty string.
  char* value = nullptr;
  if (curl_url_get(handle, part, &value, 0) != CURLUE_OK || value == nullptr) return {};
  std::string text(value);
  curl_free(value);
  return text;
}

// The RFC 3986 unreserved characters, which are never escaped.
bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Characters kept as they are in application/x-www-form-urlencoded bodies; space becomes '+' and
// everything else is escaped.
bool is_form_safe(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
         c == '-' || c == '.' || c == '_';
}

constexpr char kHexDigits[] = "0123456789ABCDEF";

void append_escaped(std::string& out, unsigned char c) {
  out += '%';
  out += kHexDigits[c >> 4];
  out += kHexDigits[c & 0x0F];
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_form_text(std::string& out, std::string_view text) {
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (is_form_safe(c)) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      append_escaped(out, c);
    }
  }
}

}  // namespace

std::expected<UrlParts, UrlError> split_url(std::string_view url) {
  UrlHandle handle(curl_url());
  if (!handle)
    return std::unexpected(UrlError{UrlError::Kind::Malformed, "invalid URL: out of memory"});
  // curl_url_set wants a NUL-terminated string; a NUL inside the view would
  // silently cut the URL short, so refuse it.
  if (url.find('\0') != std::string_view::npos)
    return std::unexpected(url_error_from(CURLUE_MALFORMED_INPUT));
  std::string text(url);
  CURLUcode code =
      curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (code != CURLUE_OK) return std::unexpected(url_error_from(code));

  UrlParts parts;
  parts.scheme = ascii::lower(get_part(handle.get(), CURLUPART_SCHEME));
  parts.user = get_part(handle.get(), CURLUPART_USER);
  parts.password = get_part(handle.get(), CURLUPART_PASSWORD);
  parts.host = get_part(handle.get(), CURLUPART_HOST);
  std::string port = get_part(handle.get(), CURLUPART_PORT);
  if (!port.empty()) {
    // curl has already checked it is a decimal number in range.
    parts.port = static_cast<std::uint16_t>(std::stoul(port));
  }
  parts.path = get_part(handle.get(), CURLUPART_PATH);
  parts.query = get_part(handle.get(), CURLUPART_QUERY);
  parts.fragment = get_part(handle.get(), CURLUPART_FRAGMENT);
  return parts;
}

std::string redacted_url(std::string_view url) {
  auto parts = split_url(url);
  if (!parts) return "<invalid url>";
  std::string out = parts->scheme + "://" + parts->host;
  if (parts->port) out += ":" + std::to_string(*parts->port);
  return out;
}

std::string url_encode_component(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c)) {
      out += ch;
    } else {
      append_escaped(out, c);
    }
  }
  return out;
}

std::string url_decode_component(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A '%' needs two more bytes that are both hex digits; otherwise it is copied as is, so "%zz"
    // and a trailing "%4" stay unchanged. '+' is not turned into a space, and the decoded bytes
    // need not be UTF-8.
    if (text[i] == '%' && i + 2 < text.size()) {
      int high = hex_value(text[i + 1]);
      int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  bool first = true;
  // Pairs keep their order and are joined by '&', and no fields give an empty string. {"a b",
  // "x&y"} gives "a+b=x%26y".
  for (const auto& [name, value] : fields) {
    if (!first) out += '&';
    first = false;
    append_form_text(out, name);
    out += '=';
    append_form_text(out, value);
  }
  return out;
}

UrlError url_error_from(CURLUcode code) {
  UrlError::Kind kind = UrlError::Kind::Malformed;
  // Codes not named here are reported as Malformed; the message carries curl's own text for every
  // code.
  switch (code) {
    case CURLUE_BAD_SCHEME:
    case CURLUE_NO_SCHEME:
      kind = UrlError::Kind::BadScheme;
      break;
    case CURLUE_BAD_HOSTNAME:
    case CURLUE_NO_HOST:
    case CURLUE_BAD_IPV6:
      kind = UrlError::Kind::BadHost;
      break;
    case CURLUE_BAD_PORT_NUMBER:
      kind = UrlError::Kind::BadPort;
      break;
    default:
      break;
  }
  return UrlError{kind, std::string("invalid URL: ") + curl_url_strerror(code)};
}

}  // namespace quelt::url
