#pragma once
// Test knobs: environment variables that make the stand-in engine misbehave
// in the ways a real engine can, so the code that drives an engine can be
// tested against them. All names start with ENGINE_DOUBLE_; the top-level
// README lists them.

#include <chrono>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace engine_double {

// One ENGINE_DOUBLE_SCRIPT entry: "GET /version=503,503,200".
struct ScriptEntry {
  std::string method;         // "GET"
  std::string path;           // decoded path without query: "/version"
  std::vector<int> statuses;  // answered in turn; a 2xx means "answer normally"
};

struct Knobs {
  // ENGINE_DOUBLE_EXIT_CODE: when set, the engine exits with this code
  // ENGINE_DOUBLE_EXIT_AFTER_MS after it has started (0: at once).
  std::optional<int> exit_code;
  std::chrono::milliseconds exit_after{0};
  // ENGINE_DOUBLE_API_DELAY_MS: the control API starts listening this late.
  std::chrono::milliseconds api_delay{0};
  // ENGINE_DOUBLE_SCRIPT: "METHOD /path=S1,S2,..." entries separated by ";".
  std::vector<ScriptEntry> script;
  // ENGINE_DOUBLE_IGNORE_SIGTERM=1: SIGTERM is ignored (SIGINT still stops).
  bool ignore_sigterm = false;
  // ENGINE_DOUBLE_EXTRA_OUTPUT: lines printed as given at start; "\n" (a
  // backslash and an n) separates lines.
  std::vector<std::string> extra_output;
  // ENGINE_DOUBLE_TUN_ENABLE ("true"/"false"/"1"/"0") and
  // ENGINE_DOUBLE_TUN_DEVICE: what GET /configs reports under "tun",
  // whatever the configuration says.
  std::optional<bool> tun_enable;
  std::optional<std::string> tun_device;
  // ENGINE_DOUBLE_DELAY_PAUSE: "NAME=MS" entries separated by ";": the delay
  // test of the proxy NAME waits MS before it measures.
  std::map<std::string, std::chrono::milliseconds, std::less<>> delay_pause;
  // ENGINE_DOUBLE_ANSWER_PAUSE: "METHOD /path=MS" entries separated by ";"
  // (the path decoded, without the query): the answer to such a request
  // waits MS first, so that a test can act while a client waits for it.
  std::map<std::string, std::chrono::milliseconds, std::less<>> answer_pause;
  // ENGINE_DOUBLE_ANSWER_HOLD: "METHOD /path=FILE" entries separated by ";"
  // (FILE an absolute path): the answer to such a request waits until FILE
  // exists, so that a test decides when a client waiting for it goes on.
  std::map<std::string, std::string, std::less<>> answer_hold;
  // ENGINE_DOUBLE_API_WORKERS: threads answering the control API; none: the
  // server library's default.
  std::optional<std::size_t> api_workers;
};

// Returns the value of an environment variable, or nullptr.
using EnvLookup = std::function<const char*(const char*)>;

// Reads every knob; the error names the variable and the bad value.
[[nodiscard]] std::expected<Knobs, std::string> read_knobs(const EnvLookup& env);

// The statuses still to be answered per request. Thread-safe.
class ScriptedStatuses {
 public:
  explicit ScriptedStatuses(const std::vector<ScriptEntry>& entries);

  // Takes the next scripted status for this request; none when nothing is
  // scripted (any more) and the request is answered normally.
  std::optional<int> next(std::string_view method, std::string_view path);

 private:
  std::mutex mu_;
  std::map<std::string, std::deque<int>, std::less<>> queues_;  // guarded by mu_
};

}  // namespace engine_double
