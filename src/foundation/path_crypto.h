#pragma once
// Encrypted request paths for panels behind an operator's middleware, which
// only accepts "{middleware path}/{encrypted request path}" and decrypts the
// second part with a key and IV it shares with the client (the IV text
// travels in the X-IV header). Any thread may call these.

#include <expected>
#include <string>
#include <string_view>

namespace quelt {

// 16 lower-case hex characters from 8 random bytes. Callers use these 16
// ASCII bytes as the IV and send the same text to the middleware. Nothing
// when the system's random source fails.
[[nodiscard]] std::expected<std::string, std::string> random_iv_hex();

// "{middleware_path}/{B}", where B is the URL-safe Base64 ("=" padded) of
// the standard Base64 of the AES-CBC (PKCS#7) encryption of `path`; the key
// length (16, 24 or 32 bytes) picks AES-128, -192 or -256, and the IV must
// be 16 bytes (checked first). `middleware_path` is used as given (a
// trailing "/" on it gives "//"). Deterministic for a given path, key and
// IV. Errors are texts: "中间件 IV 必须是 16 字节，实际 {}", "中间件 key 必须是
// 16 / 24 / 32 字节，实际 {}", "AES-CBC encrypt failed: {}".
//
// Logs (target "proxy_config::crypto") the path through redact_sensitive and
// only the length of the result: the encrypted path could be replayed.
[[nodiscard]] std::expected<std::string, std::string> encrypt_path(
    std::string_view path, std::string_view key, std::string_view iv,
    std::string_view middleware_path);

}  // namespace quelt
