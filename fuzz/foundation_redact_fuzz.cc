// Log previews show the head of whatever a panel or a subscription source
// sent: every redaction must take any bytes without a crash or a hang, and
// no surrounding text may shield a secret from the preview redaction. The
// input is cut in two at its first byte's value; a JSON field, a free
// name=value, a proxy URL, URLs with a token in a path segment (plain,
// Base64url with padding, encrypted under the middleware path), in a query
// value (standard Base64 with "/") and in a converter's percent-encoded
// url= value, and a JSON member ending in "Token", each carrying a marker
// secret, go in between.
// A head of that document, cut wherever the last byte says, shows not even
// the start of a secret. The encrypted path is the Base64 of its marker
// (the form a middleware path takes), so the Base64 text is the secret.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "foundation/redact.h"
#include "fuzz/fuzz_target.h"
#include "platform/http.h"

namespace quelt::fuzz::foundation_redact_fuzz {

constexpr std::string_view kSecrets[] = {"Q7SECRETQ7",       "Q8SECRETQ8",       "Q9SECRETQ9",
                                         "Q6SECRETQ6x1y2z3", "Q5SECRETQ5_a-b",   "UTRTRUNSRVRRNA",
                                         "Q3SECRETQ3+ab/cd", "Q2SECRETQ2xyzabc", "Q1SECRETQ1"};
constexpr std::string_view kPlanted =
    R"( {"password":"Q7SECRETQ7"} token=Q8SECRETQ8 socks5://u:Q9SECRETQ9@h.example:1 )"
    R"(https://h.example/getSubscribe/Q6SECRETQ6x1y2z3 https://h.example/s/Q5SECRETQ5_a-b==/x )"
    R"(https://h.example/api/v1/UTRTRUNSRVRRNA== https://h.example/x?sig=Q3SECRETQ3+ab/cd&a=1 )"
    R"(https://c.example/sub?url=https%3A%2F%2Fh.example%2Fs%2FQ2SECRETQ2xyzabc&b=2 )"
    R"({"ssrSubToken":"Q1SECRETQ1"} )";

}  // namespace quelt::fuzz::foundation_redact_fuzz

QUELT_FUZZ_TARGET(foundation_redact_fuzz) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  (void)quelt::redact_sensitive(text).str();
  (void)quelt::redact_credential_fields(text);
  (void)quelt::redact_emails_and_urls(text).str();
  (void)quelt::redact_url_path(text);
  (void)quelt::redact_http_error(
      quelt::http::HttpError{quelt::http::HttpError::Kind::Other, std::string(text)},
      text.substr(0, text.size() / 2));
  (void)quelt::redact_document_preview(text);

  const std::size_t cut = text.empty() ? 0 : static_cast<unsigned char>(text[0]) % text.size();
  std::string document(text.substr(0, cut));
  document += kPlanted;
  document += text.substr(cut);
  const std::string shown = quelt::redact_document_preview(document);
  for (std::string_view secret : kSecrets) {
    if (text.find(secret) == std::string_view::npos && shown.find(secret) != std::string::npos) {
      std::abort();
    }
  }

  const std::size_t head_cut =
      text.empty() ? 0 : cut + static_cast<unsigned char>(text.back()) % (kPlanted.size() + 1);
  const std::string heads[] = {quelt::redacted_document_head(document, head_cut),
                               quelt::redacted_document_head_chars(document, head_cut)};
  for (std::string_view secret : kSecrets) {
    const std::string_view start = secret.substr(0, 3);
    if (text.find(start) != std::string_view::npos) continue;
    for (const std::string& head : heads) {
      if (head.find(start) != std::string::npos) std::abort();
    }
  }
  return 0;
}
