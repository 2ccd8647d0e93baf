/*
 * Finds an engine binary's version by running it with a version flag and reading what it prints.
 * detect_binary_version_at runs the file with a time limit and capped output, then hands the
 * joined stdout and stderr to read_engine_version. That reader tries the first line for a version,
 * then the "version unknown" marker, then pre-release words, and only then the whole output.
 * log_reading reports which of these gave the result. detect_binary_version infers the engine kind
 * from a path and flag list, and turns an empty result into nullopt.
 */
#include "engine/engine_version.h"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "platform/fs.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/regex.h"
#include "platform/unicode.h"

namespace quelt::engine {
namespace {

constexpr std::string_view kEngineTarget = "proxy_engine::engine";
constexpr std::string_view kUpdaterTarget = "proxy_engine::updater";

// A word boundary, an optional "v", then three or four groups of digits.
// RE2's \b and \d are ASCII-only, so the boundary is spelled out: the match
// starts the text or follows a character that is not a (Unicode) word
// character.
constexpr std::string_view kVersionPattern =
    R"((?:^|[^\pL\pM\pN\p{Pc}\x{200C}\x{200D}])v?(\p{Nd}+\.\p{Nd}+\.\p{Nd}+(?:\.\p{Nd}+)?))";

// These are matched against lowercased text, so each must be lowercase itself.
constexpr std::array<std::string_view, 3> kPreReleaseWords = {"prerelease", "alpha", "beta"};

// Compiled once, on first use; C++ runs this initialisation once even when threads reach it
// together. The dereference requires kVersionPattern to compile.
const regex::Regex& version_regex() {
  static const regex::Regex compiled = *regex::Regex::compile(kVersionPattern);
  return compiled;
}

std::optional<std::string> find_version(std::string_view text) {
  const auto groups = version_regex().captures(text);
  if (!groups || groups->size() < 2 || !(*groups)[1]) return std::nullopt;
  return "v" + std::string((*groups)[1]->text);
}

// Text with no line feed is taken whole. A carriage return before the feed is cut, so
// "v1.2.3\r\nx" gives "v1.2.3".
std::string_view first_line_of(std::string_view text) {
  const std::size_t feed = text.find('\n');
  if (feed == std::string_view::npos) return unicode::trim(text);
  std::string_view line = text.substr(0, feed);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return unicode::trim(line);
}

// The search looks for each word anywhere, inside longer words too: a lowercased "Beta1" matches
// "beta".
bool mentions_pre_release(std::string_view lower) {
  for (const std::string_view word : kPreReleaseWords) {
    if (lower.find(word) != std::string_view::npos) return true;
  }
  return false;
}

// The first white-space-separated token that names a pre-release.
std::optional<std::string> pre_release_token(std::string_view line) {
  std::size_t pos = 0;
  while (pos < line.size()) {
    std::size_t start = pos;
    // Skip white space, then take everything up to the next white space.
    for (;;) {
      // Only white space is left after pos, so there is no further token.
      if (start >= line.size()) return std::nullopt;
      const auto ch = unicode::decode_utf8_at(line, start);
      // A byte that does not decode as UTF-8 counts as part of a token, never as white space.
      if (!ch || !unicode::is_whitespace(ch->cp)) break;
      start += ch->len;
    }
    std::size_t end = start;
    while (end < line.size()) {
      const auto ch = unicode::decode_utf8_at(line, end);
      if (ch && unicode::is_whitespace(ch->cp)) break;
      // An undecodable byte moves the scan on by one, so it always advances.
      end += ch ? ch->len : 1;
    }
    const std::string_view token = line.substr(start, end - start);
    // Each token is lowercased on its own for the test, but returned as written. In "mihomo
    // Alpha-abc123", the result is "Alpha-abc123".
    if (mentions_pre_release(unicode::to_lowercase(token))) return std::string(token);
    pos = end;
  }
  return std::nullopt;
}

// The exit status is printed as Some(n), or as None when the status has no code, as with a process
// ended by a signal.
std::string exit_text(const process::ExitStatus& status) {
  if (const auto code = status.code()) return fmt::format("Some({})", *code);
  return "None";
}

// Whole seconds print in seconds, anything else in milliseconds: 5000 gives "5s", and 1500 gives
// "1500ms".
std::string limit_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("{}s", limit.count() / 1000);
  return fmt::format("{}ms", limit.count());
}

// Rust's debug form of a list of texts: ["-v"].
std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += json::debug_quote(items[i]);
  }
  return out + "]";
}

void log_reading(const VersionReading& reading, const std::filesystem::path& path,
                 std::string_view kind) {
  using Source = VersionReading::Source;
  switch (reading.source) {
    case Source::FirstLine:
      log::info(kUpdaterTarget, fmt::format("[EngineUpdater] 解析得到版本 {} (engine={}, "
                                            "来源=first_line)",
                                            reading.version, kind));
      return;
    case Source::VersionUnknown:
      log::warn(kUpdaterTarget, fmt::format("[EngineUpdater] {} 输出 'version unknown'，"
                                            "标记为 unknown (engine={})",
                                            path.string(), kind));
      return;
    case Source::PreRelease:
      log::warn(kUpdaterTarget, fmt::format("[EngineUpdater] 检测到非稳定构建 tag={} "
                                            "(engine={}, 完整首行={})",
                                            reading.version, kind, reading.first_line));
      return;
    case Source::PreReleaseNoToken:
      log::warn(kUpdaterTarget, fmt::format("[EngineUpdater] 检测到 prerelease/alpha/beta "
                                            "但未提到 token (engine={}, 首行={})",
                                            kind, reading.first_line));
      return;
    case Source::FullOutput:
      log::info(kUpdaterTarget, fmt::format("[EngineUpdater] 解析得到版本 {} (engine={}, "
                                            "来源=full_output 兜底)",
                                            reading.version, kind));
      return;
    case Source::None:
      log::warn(kUpdaterTarget, fmt::format("[EngineUpdater] 未能从 {} 输出解析出版本 "
                                            "(engine={}, 首行={})",
                                            path.string(), kind, reading.first_line));
      return;
  }
}

bool binary_exists(const std::filesystem::path& path) {
  return fs::path_status(path, fs::FollowSymlinks::Yes).has_value();
}

}  // namespace

VersionReading read_engine_version(std::string_view output) {
  using Source = VersionReading::Source;
  VersionReading reading{.first_line = std::string(first_line_of(output))};
  // A version on the first line wins over everything below, including versions on later lines.
  if (auto version = find_version(reading.first_line)) {
    reading.source = Source::FirstLine;
    reading.version = std::move(*version);
    return reading;
  }
  const std::string lower = unicode::to_lowercase(reading.first_line);
  // Lowercased once, for both the marker check and the pre-release word check.
  if (lower.find("version unknown") != std::string::npos) {
    reading.source = Source::VersionUnknown;
    reading.version = "unknown";
    return reading;
  }
  // A pre-release word on the first line ends the search here, so an x.y.z further down the output
  // is never used. With no matching token, the fixed text "prerelease" stands in.
  if (mentions_pre_release(lower)) {
    if (auto token = pre_release_token(reading.first_line)) {
      reading.source = Source::PreRelease;
      reading.version = std::move(*token);
    } else {
      reading.source = Source::PreReleaseNoToken;
      reading.version = "prerelease";
    }
    return reading;
  }
  // The last resort is the first version anywhere in the output. Without one, the reading keeps
  // its default source and version.
  if (auto version = find_version(output)) {
    reading.source = Source::FullOutput;
    reading.version = std::move(*version);
  }
  return reading;
}

std::string detect_binary_version_at(const std::filesystem::path& path, EngineType kind,
                                     std::chrono::milliseconds limit) {
  const std::string_view kind_name = engine_type_name(kind);
  // A missing file returns an empty text without running anything. Symlinks are followed, so a
  // dangling link counts as missing.
  if (!binary_exists(path)) {
    log::debug(kUpdaterTarget, fmt::format("[EngineUpdater] detect_binary_version_at: "
                                           "二进制不存在 path={}, engine={}",
                                           path.string(), kind_name));
    return {};
  }
  // Mihomo is run with "-v"; every other kind is run with "version".
  const std::string flag = kind == EngineType::Mihomo ? "-v" : "version";
  log::debug(kUpdaterTarget,
             fmt::format("[EngineUpdater] detect_binary_version_at: 运行 {} {} (engine={})",
                         path.string(), flag, kind_name));

  // run() drains both pipes while it waits, keeping only the first
  // kVersionOutputMaxBytes of each: a chatty binary can neither stall on a
  // full pipe until the time limit kills it nor fill our memory.
  // A bare name would be looked up on PATH; run the file that was checked.
  const std::string program =
      path.native().find('/') == std::string::npos ? "./" + path.string() : path.string();
  const auto ran = process::run({program, flag}, {}, limit, kVersionOutputMaxBytes);
  // Each failure is logged according to which call failed. Like output with no version in it, it
  // gives an empty text.
  if (!ran) {
    const process::Error& error = ran.error();
    if (error.kind == process::Error::Kind::TimedOut) {
      log::error(kUpdaterTarget, fmt::format("[EngineUpdater] 运行 {} 超时 ({}, engine={})",
                                             path.string(), limit_text(limit), kind_name));
    } else if (error.call == "waitpid") {
      log::error(kUpdaterTarget, fmt::format("[EngineUpdater] 等待 {} 失败 (engine={}): {}",
                                             path.string(), kind_name, error.message()));
    } else if (error.call == "poll" || error.call == "read") {
      log::error(kUpdaterTarget, fmt::format("[EngineUpdater] 读取 {} 输出失败 (engine={}): {}",
                                             path.string(), kind_name, error.message()));
    } else {
      log::error(kUpdaterTarget, fmt::format("[EngineUpdater] 启动 {} 失败 (engine={}): {}",
                                             path.string(), kind_name, error.message()));
    }
    return {};
  }

  // Invalid UTF-8 is replaced rather than rejected, so any output can be searched.
  const std::string out = unicode::from_utf8_lossy(ran->out);
  const std::string err = unicode::from_utf8_lossy(ran->err);
  log::debug(kUpdaterTarget,
             fmt::format("[EngineUpdater] {} 版本输出 (engine={}, exit={}): stdout={}, stderr={}",
                         path.string(), kind_name, exit_text(ran->status), unicode::trim(out),
                         unicode::trim(err)));
  // stdout comes first, so its first line is the one tested first. stderr only feeds that first
  // line when stdout has no line feed; otherwise it matters only to the full-output fallback.
  const VersionReading reading = read_engine_version(out + err);
  log_reading(reading, path, kind_name);
  // The exit status is logged but not checked: a binary that prints a version and exits non-zero
  // still gives that version.
  return reading.version;
}

std::optional<std::string> detect_binary_version(const std::string& path,
                                                 const std::vector<std::string>& flags,
                                                 std::chrono::milliseconds limit) {
  // Checked here too, so a missing binary gets its own warning under kEngineTarget.
  if (!binary_exists(path)) {
    log::warn(kEngineTarget,
              fmt::format("[engine] detect_binary_version: 二进制不存在 path={}", path));
    return std::nullopt;
  }
  // A single flag "-v" means Mihomo. Otherwise, a path containing "xray" (case-sensitive) means
  // Xray, and anything else means SingBox. The flags themselves are not passed on, because
  // detect_binary_version_at picks its flag from the kind. For example, ("/opt/xray", {"version"})
  // is run as Xray with "version".
  EngineType kind = EngineType::SingBox;
  if (flags.size() == 1 && flags[0] == "-v") {
    kind = EngineType::Mihomo;
  } else if (path.find("xray") != std::string::npos) {
    kind = EngineType::Xray;
  }
  const std::string_view kind_name = engine_type_name(kind);
  log::info(kEngineTarget,
            fmt::format("[engine] detect_binary_version: path={}, args={}, 推断引擎类型={}", path,
                        debug_list(flags), kind_name));
  std::string version = detect_binary_version_at(path, kind, limit);
  // Only an empty text maps to nullopt. "unknown" and "prerelease" are non-empty, so they are
  // returned as versions.
  if (version.empty()) {
    log::warn(kEngineTarget,
              fmt::format("[engine] detect_binary_version: 解析失败 path={}, 引擎={}", path,
                          kind_name));
    return std::nullopt;
  }
  log::info(kEngineTarget, fmt::format("[engine] detect_binary_version: 解析得到 {} (path={})",
                                       version, path));
  return version;
}

}  // namespace quelt::engine
