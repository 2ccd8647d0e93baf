#pragma once
// The curl URL handle shared by the URL helpers of this directory. Private to
// src/platform: it includes curl's header.

#include <curl/curl.h>

#include <memory>

#include "platform/url.h"

namespace quelt::url {

struct UrlHandleDeleter {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlHandleDeleter>;

// The UrlError for a curl URL-API failure.
UrlError url_error_from(CURLUcode code);

}  // namespace quelt::url
