/*
 * Checks how the filter directive list is chosen and how DirectiveFilter applies it.
 * filter_directives takes its base from the variable, then the configured level, then info, and
 * blank values fall through. A bare word gets the fixed library directives appended, while a base
 * with a comma or an equals sign is used as given. DirectiveFilter::parse reports each refused
 * directive through a callback and otherwise ignores it. enabled() decides by the most specific
 * matching target, and the later of two equal directives wins.
 */
#include "log/log_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quelt {
namespace {

// Starts with a comma because it is appended straight after a bare level, as in "debug" +
// kLibraries.
const std::string kLibraries =
    ",libcurl=warn,platform::url=warn,platform::http=warn,openssl=warn,nghttp2=warn,"
    "platform::runtime=warn";

TEST(FilterDirectives, BaseComesFromTheVariableThenTheLevelThenInfo) {
  struct Row {
    const char* what;
    std::optional<std::string_view> env;
    std::optional<std::string_view> level;
    std::string expected;
  };
  // An empty variable falls through to the level ("warn"), and a whitespace-only one with no level
  // falls through to info. A blank level also gives info, but a non-blank level such as " warn" is
  // used untrimmed.
  const Row rows[] = {
      {"variable word", "debug", "warn", "debug" + kLibraries},
      {"variable list with comma", "info,proxy_log=debug", "warn", "info,proxy_log=debug"},
      {"variable with equals", "proxy_log=trace", std::nullopt, "proxy_log=trace"},
      {"variable set but empty", "", "warn", "warn" + kLibraries},
      {"variable blank", " \t", std::nullopt, "info" + kLibraries},
      {"configured level", std::nullopt, "warn", "warn" + kLibraries},
      {"blank level", std::nullopt, "  ", "info" + kLibraries},
      {"level kept untrimmed", std::nullopt, " warn", " warn" + kLibraries},
      {"nothing", std::nullopt, std::nullopt, "info" + kLibraries},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(filter_directives(row.env, row.level), row.expected);
  }
}

TEST(DirectiveFilter, TheMostSpecificMatchingDirectiveDecides) {
  std::vector<std::string> notes;
  // The list mixes a space before proxy_log, a bare target "engine", a refused level, an empty
  // target, upper-case names and levels, and two directives for proxy_log::telemetry.
  const DirectiveFilter filter = DirectiveFilter::parse(
      "warn, proxy_log=debug,proxy_log::telemetry=off,nghttp2=bogus,=info,engine,OpenSSL=WARN,"
      "proxy_log::telemetry=error",
      [&](std::string_view note) { notes.emplace_back(note); });
  struct Row {
    log::Level level;
    const char* target;
    bool enabled;
  };
  // proxy_node matches no target, so the bare warn decides. proxy_log::crypto inherits
  // proxy_log=debug. The bare "engine" lets Trace through for engine::manager, and OpenSSL=WARN
  // matches its upper-case target.
  const Row rows[] = {
      {log::Level::Info, "proxy_node", false},
      {log::Level::Warn, "proxy_node", true},
      {log::Level::Debug, "proxy_log", true},
      {log::Level::Trace, "proxy_log", false},
      {log::Level::Debug, "proxy_log::crypto", true},
      {log::Level::Warn, "proxy_log::telemetry", false},  // the later directive counts
      {log::Level::Error, "proxy_log::telemetry", true},
      {log::Level::Trace, "engine::manager", true},
      {log::Level::Info, "nghttp2", false},  // its directive was refused: the bare level
      {log::Level::Warn, "OpenSSL", true},
      {log::Level::Info, "OpenSSL", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(log::level_name(row.level)) + " " + row.target);
    EXPECT_EQ(filter.enabled(row.level, row.target), row.enabled);
  }
  // One note per refused directive, in list order, each ending in a line feed; the space before
  // proxy_log=debug drew no note.
  EXPECT_EQ(notes, (std::vector<std::string>{"ignoring `nghttp2=bogus`: invalid filter directive\n",
                                             "ignoring `=info`: invalid filter directive\n"}));
}

TEST(DirectiveFilter, AnEmptyListLetsNothingThrough) {
  // With no directive at all there is no base level, so even Error is off.
  const DirectiveFilter filter = DirectiveFilter::parse("", {});
  EXPECT_FALSE(filter.enabled(log::Level::Error, "proxy_log"));
}

}  // namespace
}  // namespace quelt
