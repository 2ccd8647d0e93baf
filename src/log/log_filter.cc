/*
 * Builds and applies the logging pipeline's level filter. filter_directives chooses the directive
 * text, and DirectiveFilter::parse turns it into target/level pairs sorted longest target first.
 * enabled then walks that list, and the first target that prefixes the event's target decides.
 * parse_level and valid_target are the two syntax checks the parse uses.
 */
#include "log/log_filter.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/ascii_text.h"
#include "platform/unicode.h"

namespace quelt {
namespace {

struct ParsedLevel {
  std::optional<log::Level> most;  // none: off
};

std::optional<ParsedLevel> parse_level(std::string_view text) {
  const std::string lower = ascii::lower(text);
  // Each name also has a digit alias, from 0 for off up to 5 for trace, and the comparison is made
  // after ASCII lower-casing.
  if (lower == "off" || lower == "0") return ParsedLevel{std::nullopt};
  if (lower == "error" || lower == "1") return ParsedLevel{log::Level::Error};
  if (lower == "warn" || lower == "2") return ParsedLevel{log::Level::Warn};
  if (lower == "info" || lower == "3") return ParsedLevel{log::Level::Info};
  if (lower == "debug" || lower == "4") return ParsedLevel{log::Level::Debug};
  if (lower == "trace" || lower == "5") return ParsedLevel{log::Level::Trace};
  return std::nullopt;
}

bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  return std::none_of(target.begin(), target.end(), [](char c) {
    return c == '=' || c == '[' || c == ']' || c == '{' || c == '}' || c == ' ' || c == '\t';
  });
}

}  // namespace

std::string filter_directives(std::optional<std::string_view> env_value,
                              std::optional<std::string_view> log_level) {
  std::string base;
  if (env_value && !unicode::trim(*env_value).empty()) {
    base = *env_value;
  } else if (log_level && !unicode::trim(*log_level).empty()) {
    base = *log_level;
  } else {
    base = "info";
  }
  // A base that contains "=" or "," is taken as a full list and returned unchanged, for example
  // "debug,openssl=info". A base such as "debug" instead becomes "debug,libcurl=warn,..." with the
  // library directives appended.
  if (base.find_first_of("=,") != std::string::npos) return base;
  for (std::string_view directive : kLibraryWarnDirectives) {
    base += ',';
    base += directive;
  }
  return base;
}

DirectiveFilter DirectiveFilter::parse(std::string_view list, const DiagnosticSink& diagnostics) {
  DirectiveFilter filter;
  for (;;) {
    const std::size_t comma = list.find(',');
    std::string_view text = unicode::trim(list.substr(0, comma));
    if (!text.empty()) {
      std::optional<Directive> directive;
      const std::size_t eq = text.find('=');
      if (eq == std::string_view::npos) {
        if (auto level = parse_level(text)) {
          // A bare level gets the empty target, which prefixes every target and sorts last, so it
          // acts as the fallback.
          directive = Directive{"", level->most};
        } else if (valid_target(text)) {
          directive = Directive{std::string(text), log::Level::Trace};
        }
      } else if (std::string_view target = text.substr(0, eq); valid_target(target)) {
        if (auto level = parse_level(text.substr(eq + 1))) {
          directive = Directive{std::string(target), level->most};
        }
      }
      if (directive) {
        // Erasing any earlier directive with the same target before appending is what makes the
        // later one win.
        std::erase_if(filter.directives_,
                      [&](const Directive& d) { return d.target == directive->target; });
        filter.directives_.push_back(std::move(*directive));
      } else if (diagnostics) {
        diagnostics(fmt::format("ignoring `{}`: invalid filter directive\n", text));
      }
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  // The sort is stable, so targets of equal length keep their list order; enabled relies on longer
  // targets coming first.
  std::stable_sort(
      filter.directives_.begin(), filter.directives_.end(),
      [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return filter;
}

bool DirectiveFilter::enabled(log::Level level, std::string_view target) const {
  for (const Directive& directive : directives_) {
    // Matching is a plain string prefix test, so a directive for "proxy" also covers
    // "proxy_config::crypto".
    if (!target.starts_with(directive.target)) continue;
    return directive.most.has_value() && level >= *directive.most;
  }
  return false;
}

}  // namespace quelt
