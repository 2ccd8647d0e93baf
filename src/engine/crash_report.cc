/*
 * Reports an engine crash to the crash circuit and to telemetry. report_engine_crash counts
 * crashes with a non-zero exit code, redacts each output line and joins them into one extra value,
 * sets the crash tags and extras, adds one error breadcrumb and captures one error event.
 * add_tail_breadcrumbs is a separate call that turns the last lines into breadcrumbs of their own.
 */
#include "engine/crash_report.h"

#include <fmt/format.h>

#include <utility>

#include "engine/crash_circuit.h"
#include "foundation/redact.h"
#include "log/telemetry.h"

namespace quelt::engine {

std::vector<std::string> tail_lines(const std::deque<std::string>& lines, std::size_t n) {
  // With 250 lines and n of 200, the copy starts at index 50; with 3 lines it starts at 0 and
  // takes all of them.
  const std::size_t start = lines.size() > n ? lines.size() - n : 0;
  return {lines.begin() + static_cast<std::ptrdiff_t>(start), lines.end()};
}

std::optional<std::string_view> exit_code_meaning(std::int32_t code) {
  switch (code) {
    case 1:
      return "exit=1 (常见: AV TerminateProcess / Quelt kill / Go os.Exit(1))";
    case 2:
      return "exit=2 (Go panic 默认退出码)";
    default:
      return std::nullopt;
  }
}

std::string telemetry_safe_line(std::string_view line) {
  // E-mail addresses and URLs are redacted first, then the remaining sensitive text is redacted in
  // that result.
  const RedactedText without_addresses = redact_emails_and_urls(line);
  return redact_sensitive(without_addresses.view()).str();
}

void add_tail_breadcrumbs(std::string_view engine, const std::vector<std::string>& tail,
                          TelemetryGuard& telemetry) {
  // At most the last 10 lines become breadcrumbs, oldest first.
  const std::size_t first =
      tail.size() > kCrashTailBreadcrumbs ? tail.size() - kCrashTailBreadcrumbs : 0;
  for (std::size_t i = first; i < tail.size(); ++i) {
    sentry::Breadcrumb crumb;
    crumb.type = "default";
    crumb.category = fmt::format("{}.tail", engine);
    crumb.level = sentry::Level::Warning;
    crumb.message = telemetry_safe_line(tail[i]);
    telemetry.add_breadcrumb(std::move(crumb));
  }
}

void report_engine_crash(const EngineCrash& crash, CrashCircuit& circuit,
                         TelemetryGuard& telemetry) {
  // A clean exit (0) is left out; -1, a signal or an unreadable end, counts as a crash.
  if (crash.exit_code != 0) circuit.record_crash();

  // Each line is redacted on its own, then the lines are joined with '\n' into one extra value.
  std::string tail_text;
  for (const std::string& line : crash.tail) {
    if (!tail_text.empty()) tail_text += '\n';
    tail_text += telemetry_safe_line(line);
  }

  // The tags and extras are set before the event is captured, so the event carries them.
  telemetry.set_tag("engine.running", "false");
  telemetry.set_tag("engine.last_crash_type", crash.engine);
  telemetry.set_tag("engine.last_crash_state_pre", crash.state_pre);
  telemetry.set_extra("engine.last_crash_exit_code", json::Value(crash.exit_code));
  telemetry.set_extra("engine.last_crash_uptime_secs", json::Value(crash.uptime_secs));
  telemetry.set_extra("engine.last_crash_tail", json::Value(std::move(tail_text)));
  // A meaning left by an earlier crash stays when this code has none.
  if (auto meaning = exit_code_meaning(crash.exit_code)) {
    telemetry.set_extra("engine.last_crash_exit_meaning", json::Value(std::string(*meaning)));
  }

  sentry::Breadcrumb crumb;
  crumb.type = "default";
  crumb.category = "engine";
  crumb.level = sentry::Level::Error;
  crumb.message =
      fmt::format("crash type={} exit={} uptime={}s state_pre={} tail_lines={}", crash.engine,
                  crash.exit_code, crash.uptime_secs, crash.state_pre, crash.tail.size());
  telemetry.add_breadcrumb(std::move(crumb));
  // The event message names only the engine; the details travel in the tags, extras and breadcrumb
  // set above.
  telemetry.capture_message(fmt::format("[{}] 进程异常退出", crash.engine), sentry::Level::Error);
}

void report_engine_crash(const EngineCrash& crash) {
  report_engine_crash(crash, process_crash_circuit(), TELEMETRY_GUARD);
}

}  // namespace quelt::engine
