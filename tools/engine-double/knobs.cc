/*
 * Turns the ENGINE_DOUBLE_* environment variables into a Knobs value and keeps the per-request
 * queues of scripted statuses. read_knobs asks the lookup for each variable in a fixed order. An
 * unset variable leaves the Knobs default, and the first malformed one ends the read with an error
 * from bad() that names the variable and its text. The list knobs are split on ";", trimmed and
 * parsed by read_script or read_entries. ScriptedStatuses is built once from the parsed script,
 * then hands out one status at a time under its own lock to whichever thread answers a request.
 */
#include "knobs.h"

#include <charconv>
#include <expected>

namespace engine_double {
namespace {

// Accepts only a whole decimal integer, optionally with a leading minus. "12" gives 12, while
// "12ms", " 12", "+12", an empty text and a value beyond long long all give nothing: from_chars
// stops at trailing text, rejects a plus sign or a space, and reports out-of-range.
std::optional<long long> parse_integer(std::string_view text) {
  long long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Builds the error text NAME="VALUE": WANT, so the message shows the exact text that failed.
std::string bad(std::string_view name, std::string_view value, std::string_view want) {
  return std::string(name) + "=\"" + std::string(value) + "\": " + std::string(want);
}

// Empty pieces are kept: "a;;b;" gives "a", "", "b" and "", and an empty text gives one empty
// piece, so callers skip blank items themselves.
std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + separator.size());
  }
}

// Only spaces and tabs at both ends are stripped; blanks inside stay.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// An unset variable means zero. A set one must be a non-negative integer, so an empty value is an
// error rather than zero.
std::expected<std::chrono::milliseconds, std::string> read_ms(const EnvLookup& env,
                                                              const char* name) {
  const char* value = env(name);
  if (value == nullptr) return std::chrono::milliseconds(0);
  const auto n = parse_integer(value);
  if (!n || *n < 0) return std::unexpected(bad(name, value, "expected milliseconds >= 0"));
  return std::chrono::milliseconds(*n);
}

// "GET /version=503,503,200" gives method "GET", path "/version" and statuses 503, 503, 200. The
// method is kept as written and the path is trimmed. Each status must lie in 100-599, and the path
// must start with "/". Items stay in order, so when a request is named twice, ScriptedStatuses
// later joins its lists.
std::expected<std::vector<ScriptEntry>, std::string> read_script(std::string_view text) {
  constexpr std::string_view kName = "ENGINE_DOUBLE_SCRIPT";
  std::vector<ScriptEntry> entries;
  for (std::string_view item : split(text, ";")) {
    item = trim(item);
    if (item.empty()) continue;
    // The path may hold "=" itself; the statuses follow the last one.
    const std::size_t eq = item.rfind('=');
    const std::size_t space = item.find(' ');
    // space > eq means the first space comes after the last "=", so no method stands before the
    // path.
    if (eq == std::string_view::npos || space == std::string_view::npos || space > eq) {
      return std::unexpected(bad(kName, item, "expected \"METHOD /path=STATUS,...\""));
    }
    ScriptEntry entry{.method = std::string(item.substr(0, space)),
                      .path = std::string(trim(item.substr(space + 1, eq - space - 1))),
                      .statuses = {}};
    // An empty list, as in "GET /x=", fails here because the single empty piece does not parse as
    // an integer.
    for (const std::string_view status : split(item.substr(eq + 1), ",")) {
      const auto code = parse_integer(trim(status));
      if (!code || *code < 100 || *code > 599) {
        return std::unexpected(bad(kName, item, "statuses must be HTTP codes 100-599"));
      }
      entry.statuses.push_back(static_cast<int>(*code));
    }
    if (entry.path.empty() || entry.path.front() != '/') {
      return std::unexpected(bad(kName, item, "the path must start with /"));
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

// "KEY=VALUE" entries separated by ";" of `knob`, each value read by
// `read_value` (empty: not of the form `form`).
template <typename Value, typename ReadValue>
std::expected<std::map<std::string, Value, std::less<>>, std::string> read_entries(
    std::string_view knob, std::string_view text, std::string_view form, ReadValue read_value) {
  std::map<std::string, Value, std::less<>> entries;
  for (std::string_view item : split(text, ";")) {
    item = trim(item);
    if (item.empty()) continue;
    // A name (a proxy's, a path) may hold "=" itself; the value follows
    // the last one.
    const std::size_t eq = item.rfind('=');
    // eq == 0 rejects an item with no name, such as "=30". The key is everything before the last
    // "=", untrimmed, so "a=b=30" gives key "a=b" with 30.
    const std::optional<Value> value =
        eq == std::string_view::npos || eq == 0 ? std::nullopt : read_value(item.substr(eq + 1));
    if (!value) return std::unexpected(bad(knob, item, form));
    // A name given twice keeps its last value.
    entries.insert_or_assign(std::string(item.substr(0, eq)), *value);
  }
  return entries;
}

// Zero is a valid pause; negative or non-integer text is rejected.
std::optional<std::chrono::milliseconds> read_pause(std::string_view text) {
  const auto ms = parse_integer(text);
  if (!ms || *ms < 0) return std::nullopt;
  return std::chrono::milliseconds(*ms);
}

// "KEY=MILLISECONDS" entries separated by ";" of `knob`.
std::expected<std::map<std::string, std::chrono::milliseconds, std::less<>>, std::string>
read_pauses(std::string_view knob, std::string_view text) {
  return read_entries<std::chrono::milliseconds>(knob, text, "expected \"NAME=MILLISECONDS\"",
                                                 read_pause);
}

// Entries keyed by "METHOD /path", as the script names requests.
template <typename Value, typename ReadValue>
std::expected<std::map<std::string, Value, std::less<>>, std::string> read_request_entries(
    std::string_view knob, std::string_view text, std::string_view form, ReadValue read_value) {
  auto entries = read_entries<Value>(knob, text, form, read_value);
  if (!entries) return entries;
  for (const auto& entry : *entries) {
    const std::string& request = entry.first;
    // Each key needs a space followed at once by "/". "GET /version" passes, but "GET version" and
    // "/version" do not, and the error then shows only the key.
    const std::size_t space = request.find(' ');
    if (space == std::string::npos || request.compare(space + 1, 1, "/") != 0) {
      return std::unexpected(bad(knob, request, form));
    }
  }
  return entries;
}

// Uses the same "METHOD /path" form as the request-keyed knobs, so "GET" and "/version" give "GET
// /version".
std::string script_key(std::string_view method, std::string_view path) {
  return std::string(method) + " " + std::string(path);
}

}  // namespace

std::expected<Knobs, std::string> read_knobs(const EnvLookup& env) {
  Knobs knobs;
  if (const char* code = env("ENGINE_DOUBLE_EXIT_CODE")) {
    const auto n = parse_integer(code);
    if (!n || *n < 0 || *n > 255) {
      return std::unexpected(bad("ENGINE_DOUBLE_EXIT_CODE", code, "expected 0-255"));
    }
    knobs.exit_code = static_cast<int>(*n);
  }
  auto exit_after = read_ms(env, "ENGINE_DOUBLE_EXIT_AFTER_MS");
  if (!exit_after) return std::unexpected(exit_after.error());
  knobs.exit_after = *exit_after;
  auto api_delay = read_ms(env, "ENGINE_DOUBLE_API_DELAY_MS");
  if (!api_delay) return std::unexpected(api_delay.error());
  knobs.api_delay = *api_delay;

  if (const char* script = env("ENGINE_DOUBLE_SCRIPT")) {
    auto entries = read_script(script);
    if (!entries) return std::unexpected(entries.error());
    knobs.script = std::move(*entries);
  }
  if (const char* ignore = env("ENGINE_DOUBLE_IGNORE_SIGTERM")) {
    // Only the exact value "1" turns this on; any other value, "true" included, leaves it off.
    knobs.ignore_sigterm = std::string_view(ignore) == "1";
  }
  if (const char* extra = env("ENGINE_DOUBLE_EXTRA_OUTPUT")) {
    // Lines are split first at the two characters backslash and n, then at real newlines, so both
    // separate lines. An empty value gives one empty line.
    for (const std::string_view escaped : split(extra, "\\n")) {
      for (const std::string_view line : split(escaped, "\n")) {
        knobs.extra_output.emplace_back(line);
      }
    }
  }
  if (const char* enable = env("ENGINE_DOUBLE_TUN_ENABLE")) {
    const std::string_view v = enable;
    if (v == "true" || v == "1") {
      knobs.tun_enable = true;
    } else if (v == "false" || v == "0") {
      knobs.tun_enable = false;
    } else {
      return std::unexpected(bad("ENGINE_DOUBLE_TUN_ENABLE", v, "expected true, false, 1 or 0"));
    }
  }
  // Any text is taken as the device name, an empty one included.
  if (const char* device = env("ENGINE_DOUBLE_TUN_DEVICE")) knobs.tun_device = device;
  if (const char* pause = env("ENGINE_DOUBLE_DELAY_PAUSE")) {
    auto pauses = read_pauses("ENGINE_DOUBLE_DELAY_PAUSE", pause);
    if (!pauses) return std::unexpected(pauses.error());
    knobs.delay_pause = std::move(*pauses);
  }
  if (const char* pause = env("ENGINE_DOUBLE_ANSWER_PAUSE")) {
    auto pauses = read_request_entries<std::chrono::milliseconds>(
        "ENGINE_DOUBLE_ANSWER_PAUSE", pause, "expected \"METHOD /path=MILLISECONDS\"", read_pause);
    if (!pauses) return std::unexpected(pauses.error());
    knobs.answer_pause = std::move(*pauses);
  }
  if (const char* hold = env("ENGINE_DOUBLE_ANSWER_HOLD")) {
    auto holds = read_request_entries<std::string>(
        "ENGINE_DOUBLE_ANSWER_HOLD", hold, "expected \"METHOD /path=FILE\"",
        [](std::string_view file) -> std::optional<std::string> {
          // The hold file must be an absolute path; whether it exists is not checked here.
          if (!file.starts_with('/')) return std::nullopt;
          return std::string(file);
        });
    if (!holds) return std::unexpected(holds.error());
    knobs.answer_hold = std::move(*holds);
  }
  if (const char* workers = env("ENGINE_DOUBLE_API_WORKERS")) {
    const auto n = parse_integer(workers);
    if (!n || *n < 1 || *n > 1024) {
      return std::unexpected(bad("ENGINE_DOUBLE_API_WORKERS", workers, "expected 1-1024"));
    }
    knobs.api_workers = static_cast<std::size_t>(*n);
  }
  return knobs;
}

// Entries for the same request are appended to one queue in script order, so "GET /a=503;GET
// /a=200" answers 503 and then 200.
ScriptedStatuses::ScriptedStatuses(const std::vector<ScriptEntry>& entries) {
  for (const ScriptEntry& entry : entries) {
    auto& queue = queues_[script_key(entry.method, entry.path)];
    queue.insert(queue.end(), entry.statuses.begin(), entry.statuses.end());
  }
}

// An exhausted queue stays in the map and keeps returning nothing, so the request is answered
// normally from then on.
std::optional<int> ScriptedStatuses::next(std::string_view method, std::string_view path) {
  std::lock_guard lock(mu_);
  const auto it = queues_.find(script_key(method, path));
  if (it == queues_.end() || it->second.empty()) return std::nullopt;
  const int status = it->second.front();
  it->second.pop_front();
  return status;
}

}  // namespace engine_double
