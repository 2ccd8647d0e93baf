#pragma once
// The report of an engine crash: it feeds the crash circuit and the
// telemetry client (scope tags and extra values, breadcrumbs, one error
// event). Output lines leave for telemetry only in redacted form.
//
// Thread-safe. Telemetry calls do nothing while no client is active; the
// circuit counts all the same.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelt {
class TelemetryGuard;
}

namespace quelt::engine {

class CrashCircuit;

// Output lines a crash report carries, and how many of them become
// breadcrumbs of their own.
inline constexpr std::size_t kCrashTailLines = 200;
inline constexpr std::size_t kCrashTailBreadcrumbs = 10;

struct EngineCrash {
  std::string engine;           // "mihomo"
  std::int32_t exit_code = -1;  // -1: ended by a signal, or its end could not be read
  std::uint64_t uptime_secs = 0;
  std::string state_pre;          // debug text of the state before the exit
  std::vector<std::string> tail;  // the last output lines, oldest first
};

// The last `n` lines (all when there are fewer), oldest first.
[[nodiscard]] std::vector<std::string> tail_lines(const std::deque<std::string>& lines,
                                                  std::size_t n);

// What an exit code usually means, for the codes that have a meaning.
[[nodiscard]] std::optional<std::string_view> exit_code_meaning(std::int32_t code);

// An output line as telemetry may carry it: e-mail addresses, URLs and
// credentials redacted.
[[nodiscard]] std::string telemetry_safe_line(std::string_view line);

// Adds the last kCrashTailBreadcrumbs lines of `tail`, oldest first, as
// warning breadcrumbs of category "<engine>.tail".
void add_tail_breadcrumbs(std::string_view engine, const std::vector<std::string>& tail,
                          TelemetryGuard& telemetry);

// Counts a crash with a non-zero code in `circuit`, then sets the crash tags
// and extra values, adds the crash breadcrumb and captures "[<engine>]
// 进程异常退出" at level error.
void report_engine_crash(const EngineCrash& crash, CrashCircuit& circuit,
                         TelemetryGuard& telemetry);
// The same with the process's circuit and telemetry.
void report_engine_crash(const EngineCrash& crash);

}  // namespace quelt::engine
