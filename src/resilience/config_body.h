#pragma once
// Turns a downloaded remote configuration body into JSON text. The body may
// be plain JSON, standard Base64 of JSON, or the at-rest ciphertext; the
// result is checked to parse as JSON (any JSON value passes). Pure apart
// from its log lines (target "proxy_resilience::config"); thread-safe.

#include <expected>
#include <string>
#include <string_view>

namespace quelt::resilience {

// The JSON text of `text` (trimmed): itself when it starts with '{' or '[';
// else its Base64 decoding (strict, canonical padding, no white space
// inside) when that is UTF-8 starting, after blanks, with '{' or '['; else
// its decryption when that starts the same way; else itself. A candidate
// that is not JSON fails with
// "内容非合法 JSON（可能是加密内容旧 key 不匹配 / 服务端返回非 JSON / 内容损坏）: {parser error}".
[[nodiscard]] std::expected<std::string, std::string> try_decrypt(std::string_view text);

}  // namespace quelt::resilience
