/*
 * Parses a DSN text into its parts and rebuilds from them the envelope endpoint and the
 * authentication header. parse_dsn leaves URL splitting to url::split_url. It then checks host,
 * scheme, public key and project id in that order, so the first failing check names the error.
 */
#include "log/sentry_dsn.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/url.h"

namespace quelt::sentry {
namespace {

bool is_decimal(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::unexpected<DsnError> fail(DsnError::Kind kind) { return std::unexpected(DsnError{kind}); }

}  // namespace

std::string Dsn::envelope_url() const {
  std::string out = fmt::format("{}://{}", scheme, host);
  if (port) out += fmt::format(":{}", *port);
  return out + fmt::format("{}/api/{}/envelope/", path, project_id);
}

std::string Dsn::auth_header(std::string_view client) const {
  std::string out =
      fmt::format("Sentry sentry_version=7, sentry_client={}, sentry_key={}", client, public_key);
  if (!secret_key.empty()) out += fmt::format(", sentry_secret={}", secret_key);
  return out;
}

std::string DsnError::message() const {
  switch (kind) {
    case Kind::InvalidUrl:
      return "invalid url";
    case Kind::UnsupportedScheme:
      return "unsupported scheme";
    case Kind::NoPublicKey:
      return "no public key";
    case Kind::NoProjectId:
      return "no project id";
    case Kind::InvalidProjectId:
      return "invalid project id";
  }
  // Reached only for a kind value outside the enumerators.
  return "invalid url";
}

std::expected<Dsn, DsnError> parse_dsn(std::string_view text) {
  auto parts = url::split_url(text);
  if (!parts || parts->host.empty()) return fail(DsnError::Kind::InvalidUrl);
  if (parts->scheme != "http" && parts->scheme != "https") {
    return fail(DsnError::Kind::UnsupportedScheme);
  }
  if (parts->user.empty()) return fail(DsnError::Kind::NoPublicKey);

  std::string_view path = parts->path;
  while (path.ends_with('/')) path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  // A path with no slash at all is taken whole as the project id, and path is then empty.
  std::string_view project = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (project.empty()) return fail(DsnError::Kind::NoProjectId);
  if (!is_decimal(project)) return fail(DsnError::Kind::InvalidProjectId);

  return Dsn{.scheme = parts->scheme,
             .public_key = parts->user,
             .secret_key = parts->password,
             .host = parts->host,
             .port = parts->port,
             .path = std::string(path.substr(0, slash == std::string_view::npos ? 0 : slash)),
             .project_id = std::string(project)};
}

}  // namespace quelt::sentry
