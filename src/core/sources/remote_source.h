#pragma once
// One remote sub-configuration document of the operator's settings, named by
// a RemoteSourceRef: fetched from its URL with the shared on-disk cache
// (remote_source_cache.h), through the published pre-proxy first and then
// directly, else read from the TXT record of its DNS name; then passed
// through the content decryption. Never fails: no document is none, and
// every reason is logged (target "proxy_ffi::quelt_core::remote_source", tag
// "[remote_source]"). URLs in log lines pass redact_sensitive; DNS names are
// logged as they are.
//
// Blocking: runs inside the caller's runtime task. One call makes at most two
// HTTP attempts of 3 s each plus the DNS lookup's own budget. Calls share
// nothing but the pre-proxy slot (read once, under its lock) and the cache
// files, so several may run at once.

#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/settings/remote_source_ref.h"
#include "platform/dns.h"

namespace quelt {

class QueltCore;

struct RemoteSourceOptions {
  // Who answers the DNS TXT fallback.
  dns::ResolverConfig resolvers = dns::public_resolvers();
  // The account the cache directory must belong to; none: the effective user.
  std::optional<std::uint32_t> cache_owner{};
  // Ends a request or lookup early; the call then gives none and leaves the
  // cache as it was.
  std::stop_token cancel{};
};

// The document, or none. A source with neither url nor dns (raw length)
// gives none without a log line or a file access. A body from the URL is
// cached as it arrived, whatever it holds. The text goes through
// decrypt_content whatever `encrypted` says (see decode_remote_document).
[[nodiscard]] std::optional<std::string> fetch_remote_source(
    const RemoteSourceRef& source, const RemoteSourceOptions& options = {});

// The document a fetched body holds: the body trimmed and passed through
// decrypt_content. None after one WARN when that leaves nothing but white
// space. With `encrypted` set, a body that did not decrypt (a plain one
// included) is kept after one WARN: the flag changes only that warning.
[[nodiscard]] std::optional<std::string> decode_remote_document(const RemoteSourceRef& source,
                                                                std::string_view body);

// For the expansion's log line: "{key}=inline" without a source,
// "{key}=URL({redacted url})" when the trimmed url is not empty, else
// "{key}=DNS({dns})" when the trimmed dns is not empty, else
// "{key}=remote(empty)".
[[nodiscard]] std::string source_state_label(std::string_view key,
                                             const std::optional<RemoteSourceRef>& source);

// One GET of `url` with a fresh client: 3 s for the whole exchange, no
// header added, `proxy` for every scheme or no proxy at all (the environment
// is not consulted), a body over kMaxRemoteBodyBytes refused. The body as
// UTF-8 text (invalid sequences replaced), or the failing status: the
// answer's status outside 200-299, 0 when none arrived or the body could not
// be read. Each failure logs one INFO line.
[[nodiscard]] std::expected<std::string, std::uint16_t> remote_source_http_get(
    std::string_view url, const std::optional<std::string>& proxy, std::stop_token cancel = {});

// The first usable TXT text of `name`, untrimmed (see first_nonblank_txt),
// or none after one WARN: a failed lookup (no such name, no TXT record,
// time-out, refusal) or no record with text.
[[nodiscard]] std::optional<std::string> remote_source_dns_txt(std::string_view name,
                                                               const dns::ResolverConfig& resolvers,
                                                               std::stop_token cancel = {});

// The records in order, each one's strings decoded as UTF-8 (invalid
// sequences replaced by U+FFFD) and joined without separator; the first
// that is not blank once trimmed, untrimmed.
[[nodiscard]] std::optional<std::string> first_nonblank_txt(
    const std::vector<dns::TxtRecord>& records);

// `tmpl` with its "{version}" placeholder filled from the core's app_version
// cell (copied under its lock).
[[nodiscard]] std::string fill_version_from_app_version(QueltCore& core, std::string_view tmpl);

}  // namespace quelt
