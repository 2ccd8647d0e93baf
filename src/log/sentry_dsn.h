#pragma once
// The DSN of an error-collection service that speaks the Sentry protocol:
// "{scheme}://{public_key}[:{secret_key}]@{host}[:{port}]{path}/{project_id}".
// It names where envelopes go and the key that authenticates them. Pure and
// thread-safe.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quelt::sentry {

struct Dsn {
  std::string scheme;      // "http" or "https"
  std::string public_key;  // never empty
  std::string secret_key;  // empty when the DSN has none (the usual case)
  std::string host;
  std::optional<std::uint16_t> port;  // absent: the scheme's default
  std::string path;                   // "" or a prefix such as "/sentry", without the project
  std::string project_id;             // decimal digits

  // "{scheme}://{host}[:{port}]{path}/api/{project_id}/envelope/".
  std::string envelope_url() const;
  // The X-Sentry-Auth header value: "Sentry sentry_version=7,
  // sentry_client={client}, sentry_key={public_key}" and ", sentry_secret=…"
  // when the DSN has a secret key.
  std::string auth_header(std::string_view client) const;
};

// Why a DSN text was refused. The text never holds the keys.
struct DsnError {
  enum class Kind {
    InvalidUrl,         // not a URL with a host
    UnsupportedScheme,  // a scheme other than http and https
    NoPublicKey,        // nothing before "@"
    NoProjectId,        // the path ends without a project id
    InvalidProjectId,   // the project id is not a decimal number
  };
  Kind kind = Kind::InvalidUrl;

  // "invalid url", "unsupported scheme", "no public key", "no project id",
  // "invalid project id".
  std::string message() const;
};

[[nodiscard]] std::expected<Dsn, DsnError> parse_dsn(std::string_view text);

}  // namespace quelt::sentry
