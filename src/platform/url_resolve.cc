#include "platform/url_resolve.h"

#include <memory>

#include "platform/ascii_text.h"
#include "platform/curl_url_handle.h"

namespace quelt::url {
namespace {

std::expected<void, UrlError> set_url(CURLU* handle, std::string_view text) {
  // curl wants a NUL-terminated string; a NUL inside the view would cut the
  // URL short silently.
  if (text.find('\0') != std::string_view::npos) {
    return std::unexpected(url_error_from(CURLUE_MALFORMED_INPUT));
  }
  std::string owned(text);
  CURLUcode code = curl_url_set(handle, CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (code != CURLUE_OK) return std::unexpected(url_error_from(code));
  return {};
}

// Writes the handle's URL out in the canonical form.
std::expected<std::string, UrlError> serialize(CURLU* handle, Fragment fragment) {
  if (fragment == Fragment::Drop) curl_url_set(handle, CURLUPART_FRAGMENT, nullptr, 0);
  char* host = nullptr;
  if (curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK && host != nullptr) {
    const std::string lowered = ascii::lower(host);
    curl_free(host);
    curl_url_set(handle, CURLUPART_HOST, lowered.c_str(), 0);
  }
  char* out = nullptr;
  CURLUcode code = curl_url_get(handle, CURLUPART_URL, &out, CURLU_NO_DEFAULT_PORT);
  if (code != CURLUE_OK || out == nullptr) return std::unexpected(url_error_from(code));
  std::string text(out);
  curl_free(out);
  return text;
}

}  // namespace

std::expected<std::string, UrlError> resolve_url(std::string_view base, std::string_view reference,
                                                 Fragment fragment) {
  UrlHandle handle(curl_url());
  if (!handle)
    return std::unexpected(UrlError{UrlError::Kind::Malformed, "invalid URL: out of memory"});
  if (auto set = set_url(handle.get(), base); !set) return std::unexpected(set.error());
  // An empty reference names the base itself, without its fragment.
  if (reference.empty()) {
    curl_url_set(handle.get(), CURLUPART_FRAGMENT, nullptr, 0);
    return serialize(handle.get(), fragment);
  }
  // curl does not read a reference of a fragment alone: it replaces the
  // base's fragment.
  if (reference.front() == '#') {
    const std::string text(reference.substr(1));
    if (text.find('\0') != std::string::npos) {
      return std::unexpected(url_error_from(CURLUE_MALFORMED_INPUT));
    }
    CURLUcode code = curl_url_set(handle.get(), CURLUPART_FRAGMENT, text.c_str(), 0);
    if (code != CURLUE_OK) return std::unexpected(url_error_from(code));
    return serialize(handle.get(), fragment);
  }
  // With a URL already in the handle, curl reads a relative one against it.
  if (auto set = set_url(handle.get(), reference); !set) return std::unexpected(set.error());
  return serialize(handle.get(), fragment);
}

std::expected<std::string, UrlError> normalize_url(std::string_view url, Fragment fragment) {
  UrlHandle handle(curl_url());
  if (!handle)
    return std::unexpected(UrlError{UrlError::Kind::Malformed, "invalid URL: out of memory"});
  if (auto set = set_url(handle.get(), url); !set) return std::unexpected(set.error());
  return serialize(handle.get(), fragment);
}

}  // namespace quelt::url
