#pragma once
// The operator's decrypting middleware, as test panels play it: a request
// path "{middleware path}/{B}", where B is the URL-safe Base64 of the
// standard Base64 of the AES-CBC encryption of the plain path and query,
// under the shared key and the IV the client sends in its X-IV header.

#include <optional>
#include <string>
#include <string_view>

#include "platform/base64.h"
#include "platform/crypto.h"
#include "support/http_server.h"

namespace quelt::testing {

// The plain path of `request`; nothing when it is not under
// `middleware_path` or does not decrypt.
inline std::optional<std::string> decrypted_middleware_path(const RecordedRequest& request,
                                                            std::string_view key,
                                                            std::string_view middleware_path) {
  const std::string prefix = std::string(middleware_path) + "/";
  if (!request.path.starts_with(prefix)) return std::nullopt;
  auto outer = base64::decode_lenient(std::string_view(request.path).substr(prefix.size()));
  if (!outer) return std::nullopt;
  auto inner = base64::decode_lenient(*outer);
  if (!inner) return std::nullopt;
  auto plain = crypto::aes_cbc_decrypt(key, request.header("X-IV").value_or(""), *inner);
  if (!plain) return std::nullopt;
  return std::move(*plain);
}

}  // namespace quelt::testing
