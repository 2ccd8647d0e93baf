#pragma once
// The event filter of the logging pipeline: a comma-separated list of
// directives, each a bare level ("warn"), a target with a level
// ("proxy_config::crypto=debug") or a bare target (all its levels). Levels:
// off, error, warn, info, debug, trace (any case). An event passes when the
// most specific directive whose target begins its target (the longest one;
// a bare level is the least specific) allows its level; an event that no
// directive covers is dropped. Of two directives with the same target the
// later one counts. Immutable after parsing; thread-safe.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/diagnostics.h"
#include "platform/log.h"

namespace quelt {

// The targets of the libraries behind this build's HTTP, TLS and runtime
// layers, held at "warn" unless the configured filter names targets itself:
// the HTTP/1 and HTTP/2 protocol library (libcurl), its utility companion
// (the URL helpers), the HTTP client wrapper, the TLS library (OpenSSL), the
// HTTP/2 implementation (nghttp2) and the runtime's utilities.
inline constexpr std::array<std::string_view, 6> kLibraryWarnDirectives = {
    "libcurl=warn", "platform::url=warn", "platform::http=warn",
    "openssl=warn", "nghttp2=warn",       "platform::runtime=warn",
};

// The directive list: the base is `env_value` when not blank, else
// `log_level` when not blank (each untrimmed), else "info". A blank
// variable counts as unset: as a list it would hold only the library
// directives and drop every event of the program itself. A base holding "="
// or "," is the list as it is; any other base is followed by ","-joined
// kLibraryWarnDirectives.
[[nodiscard]] std::string filter_directives(std::optional<std::string_view> env_value,
                                            std::optional<std::string_view> log_level);

class DirectiveFilter final : public log::Filter {
 public:
  // Skips every directive that does not parse, sending "ignoring `{}`:
  // invalid filter directive\n" to `diagnostics`.
  static DirectiveFilter parse(std::string_view list, const DiagnosticSink& diagnostics);

  bool enabled(log::Level level, std::string_view target) const override;

 private:
  struct Directive {
    std::string target;              // empty: every target
    std::optional<log::Level> most;  // the most verbose level let through; none: off
  };
  std::vector<Directive> directives_;  // most specific first
};

}  // namespace quelt
