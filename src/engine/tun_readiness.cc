/*
 * Decides, within a time budget, whether an engine just started in TUN mode has really brought its
 * tunnel up. verify_tun_ready builds a Verification whose loop runs one pass after another. Each
 * pass first scans the engine's log for known TUN errors and checks that the process still lives
 * (classify_tun_failure). It then asks the control API's GET /configs about tun.enable, and an
 * enabled answer leads to waiting for the named interface. The log lines come from the root
 * helper's log or from the child's recent output, as the TunLogSource variant chooses. Retry lines
 * are kept as a hint for failure messages, and the spawn gate's ending token cuts every wait
 * short.
 */
#include "engine/tun_readiness.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "engine/clash_api_client.h"
#include "engine/crash_report.h"
#include "engine/detach_log.h"
#include "engine/engine_spawn.h"
#include "engine/engine_spawn_gate.h"
#include "engine/root_engine_record.h"
#include "engine/tun_log_tail.h"
#include "engine/tun_mode_flag.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/process.h"

namespace quelt::engine {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "proxy_engine::adapter_common";
constexpr std::string_view kTunWaitTarget = "proxy_engine::engine";
// Every status request goes through the control client of this limit; each
// pass races it against its own, shorter limit.
constexpr milliseconds kStatusClientLimit{3000};
// Floor for the interface poll interval, so a zero or tiny poll setting cannot spin.
constexpr milliseconds kMinIfacePoll{50};

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// Lowers only A–Z and leaves the bytes of multi-byte UTF-8 sequences untouched, so the lowered
// copy keeps the line's byte positions.
std::string ascii_lower(std::string_view text) {
  std::string low(text);
  for (char& c : low) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return low;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// "start tun" anywhere except as the start of "start tunnel".
bool mentions_tun_start(std::string_view low) {
  // Every match is checked, so "start tunnel then start tun" still counts. A "start tun" at the
  // very end reads an empty suffix, which is not "nel", and substr stays in range because the
  // match itself ends at at + 9.
  for (std::size_t at = low.find("start tun"); at != std::string_view::npos;
       at = low.find("start tun", at + 1)) {
    if (low.substr(at + 9, 3) != "nel") return true;
  }
  return false;
}

// The msg="…" value of a retry line, unescaped; the whole line without one.
std::string retry_message(std::string_view line) {
  // Example: `msg="dial \"a\" [retrying]"` yields `dial "a" [retrying]`. Everything after msg=" is
  // taken, one quote is dropped only when it ends the line, and only \" is unescaped.
  constexpr std::string_view kMsg = "msg=\"";
  const std::size_t at = line.find(kMsg);
  if (at == std::string_view::npos) return std::string(line);
  std::string_view value = line.substr(at + kMsg.size());
  if (!value.empty() && value.back() == '"') value.remove_suffix(1);
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size() && value[i + 1] == '"') {
      out += '"';
      ++i;
    } else {
      out += value[i];
    }
  }
  return out;
}

std::int64_t ms_since(const EngineContext& context, Clock::time_point since) {
  return std::chrono::duration_cast<milliseconds>(context.clocks.monotonic_now() - since).count();
}

milliseconds left_until(const EngineContext& context, Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<milliseconds>(deadline - context.clocks.monotonic_now());
  // Clamped so that a passed deadline reads as no time left rather than as a negative wait.
  return std::max(left, milliseconds{0});
}

std::vector<std::string> helper_log_lines(const HelperLogSource& source, std::string_view engine) {
  auto bytes = read_log_tail(source.log);
  if (!bytes) {
    // A log that does not exist yet draws no warning; any read failure only yields no lines for
    // this pass.
    if (bytes.error().kind != fs::Error::Kind::NotFound) {
      log::warn(kTarget, fmt::format("[{}] TUN 校验读 helper 日志失败 {}: {}", engine,
                                     source.log.string(), bytes.error().message()));
    }
    return {};
  }
  return split_log_lines(*bytes);
}

std::vector<std::string> engine_output_lines(const EngineOutputSource& source,
                                             std::string_view engine) {
  // Imports the detach log's new lines into the recent output.
  if (detach_mode_enabled()) (void)engine_output_snapshot(source.shared, engine);
  auto locked = source.shared->lock();
  const auto& lines = locked->output.output_lines;
  const std::uint64_t held = lines.size();
  const std::uint64_t total = locked->output.output_line_count;
  const std::uint64_t dropped = total > held ? total - held : 0;
  // Maps baseline, a count of lines ever appended, to an index in the held buffer. Example: 120
  // appended and 100 held means 20 dropped, so baseline 50 gives index 30, the lines after the
  // first 50. A baseline at or below the dropped count gives the whole buffer, and min stops a
  // baseline past the end.
  const std::uint64_t index = source.baseline > dropped ? source.baseline - dropped : 0;
  const std::uint64_t first = std::min(held, index);
  return {lines.begin() + static_cast<std::ptrdiff_t>(first), lines.end()};
}

std::optional<std::string> root_engine_gone(const HelperLogSource& source) {
  if (launched_engine_runs(source.root, source.engine_dir)) return std::nullopt;
  return fmt::format("{}pid={})", kTunProcessGonePrefix, source.root.pid);
}

std::optional<std::string> child_gone(const EngineContext& context,
                                      const EngineOutputSource& source, std::string_view engine,
                                      Clock::time_point started, const CrashSinks& sinks) {
  // Declared before the lock guard, so a child handle taken out of the state is destroyed only
  // after the lock is released.
  std::optional<process::Child> dead;  // dropped after the lock
  auto locked = source.shared->lock();
  EngineShared& shared = *locked;
  if (!shared.child) {
    return fmt::format("{}state={})", kTunProcessGonePrefix, debug_text(shared.state));
  }
  auto ended = shared.child->try_wait();
  if (ended && !*ended) return std::nullopt;
  // The code is -1 when the status carries no code or the wait itself failed.
  const std::int32_t code = ended ? (*ended)->code().value_or(-1) : -1;
  const std::string detail = ended ? fmt::format("exit_code={}", code)
                                   : fmt::format("try_wait_failed({})", ended.error().message());
  // The handle is taken even when try_wait failed, so later passes find no child and report the
  // state instead.
  dead = std::exchange(shared.child, std::nullopt);
  const std::string state_pre = debug_text(shared.state);
  log::info(kTarget,
            fmt::format("[{}] TUN 校验期间进程退出: {} state_pre={}", engine, detail, state_pre));
  // No crash report while the state is Stopping; a negative uptime is clamped to zero.
  if (shared.state.kind != EngineState::Kind::Stopping) {
    const auto ran =
        std::chrono::duration_cast<std::chrono::seconds>(context.clocks.monotonic_now() - started)
            .count();
    report_engine_crash(
        EngineCrash{.engine = std::string(engine),
                    .exit_code = code,
                    .uptime_secs = ran < 0 ? 0 : static_cast<std::uint64_t>(ran),
                    .state_pre = state_pre,
                    .tail = tail_lines(shared.output.output_lines, kCrashTailLines)},
        *sinks.circuit, *sinks.telemetry);
  }
  // Only a start that marked tun_started clears the process-wide TUN flag.
  if (shared.tun_started) set_tun_mode_active(false);
  // Starting or Running becomes a process_died failure; any other state is left as it is.
  if (shared.state.kind == EngineState::Kind::Starting ||
      shared.state.kind == EngineState::Kind::Running) {
    shared.state = EngineState::failed(AdapterError::process_died(code));
  }
  locked.unlock();
  return fmt::format("{}{})", kTunProcessExitedPrefix, detail);
}

// What one GET /configs said about TUN.
struct TunStatus {
  // NoInfo covers every answer with nothing usable: a failed request, a non-2xx status, a body
  // that is not JSON, or a tun member that is missing or mistyped.
  enum class Kind { NoInfo, Disabled, Enabled };
  Kind kind = Kind::NoInfo;
  std::optional<std::string> device;
};

TunStatus tun_status_from(const json::Value& body) {
  const json::Value* tun = json::member(body, "tun");
  if (tun == nullptr || !tun->is_object()) return {};
  const json::Value* enable = json::member(*tun, "enable");
  if (enable == nullptr || !enable->is_boolean()) return {};
  if (!enable->get<bool>()) return {TunStatus::Kind::Disabled, std::nullopt};
  std::optional<std::string> device;
  if (const json::Value* named = json::member(*tun, "device"); named && named->is_string()) {
    const std::string_view trimmed = trim(named->get_ref<const std::string&>());
    // A blank device name becomes none, so the caller falls back to kDefaultTunDevice.
    if (!trimmed.empty()) device = std::string(trimmed);
  }
  return {TunStatus::Kind::Enabled, std::move(device)};
}

// Every failure is logged and mapped to NoInfo, which the loop counts as an API miss.
TunStatus ask_tun_status(std::uint16_t port, std::stop_token cancel) {
  const std::string url = control_api_url(port, "/configs");
  auto answer =
      clash_api_client(kStatusClientLimit)
          ->send(ControlRequest{
              .method = "GET", .port = port, .path = "/configs", .cancel = std::move(cancel)});
  if (!answer) {
    log::info(kTarget, fmt::format("[clash-api] /configs 请求失败 url={} err={}", url,
                                   answer.error().message));
    return {};
  }
  if (answer->status < 200 || answer->status > 299) {
    log::warn(kTarget, fmt::format("[clash-api] /configs HTTP {} url={}", answer->status, url));
    return {};
  }
  auto body = json::parse(answer->body);
  if (!body) {
    log::warn(kTarget, fmt::format("[clash-api] /configs 响应非 JSON: {}", body.error().text()));
    return {};
  }
  return tun_status_from(*body);
}

// The status within `limit`, or none once `ending` is stopped: one shared
// client (its pooled connection is reused pass after pass), the pass's own
// limit raced against it.
TunStatus clash_tun_status(runtime::Runtime& runtime, std::uint16_t port, milliseconds limit,
                           std::stop_token ending) {
  // Port 0 sends no request and yields NoInfo.
  if (port == 0) return {};
  auto status = runtime.with_timeout(
      limit, [port](std::stop_token stop) { return ask_tun_status(port, std::move(stop)); },
      std::move(ending));
  // An empty result, because the limit ran out or ending was stopped, is NoInfo too.
  return status ? *status : TunStatus{};
}

struct Verification {
  const EngineContext& context;
  const TunLogSource& source;
  std::string_view engine;
  milliseconds budget;
  std::uint16_t api_port;
  const TunCheckSeams& seams;
  Clock::time_point started;
  Clock::time_point deadline;
  // Stopped when the program's exit begins: it waits for this start.
  std::stop_token ending;
  // Counts of Disabled answers and of NoInfo answers. At the deadline, a single Disabled answer
  // makes the check fail instead of probing by name.
  std::uint32_t reported_off = 0;
  std::uint32_t api_miss = 0;
  // The newest retry message from the log, kept across passes and appended to failure texts.
  std::optional<std::string> hint{};

  std::optional<std::string> failure_now() {
    return classify_tun_failure(context, source, engine, started, hint, seams);
  }

  std::expected<void, std::string> await_iface(const std::string& device) {
    // Never less than tun_iface_min_wait, so an enabled answer that arrives at the deadline still
    // gets time for the interface to appear.
    const milliseconds timeout =
        std::max(left_until(context, deadline), context.timings.tun_iface_min_wait);
    if (wait_tun_iface_up(device, timeout, context.timings.tun_check_poll, seams, ending)) {
      log::info(kTarget, fmt::format("[{}] ✓ TUN 接口 {} 已就绪 ({}ms)", engine, device,
                                     ms_since(context, started)));
      return {};
    }
    // wait_tun_iface_up returns false both on a stop and on a timeout; the token tells the two
    // apart.
    if (ending.stop_requested()) return exit_begun();
    return std::unexpected(
        fmt::format("{}device={}{})", kTunIfaceNotUpPrefix, device, engine_hint_suffix(hint)));
  }

  void log_progress(bool said_disabled) {
    const double waited = static_cast<double>(ms_since(context, started)) / 1000.0;
    const double total = static_cast<double>(budget.count()) / 1000.0;
    log::info(
        kTarget,
        fmt::format("[{}] TUN 校验中: 引擎回报 {}, 已等 {:.1f}s/{:.1f}s, tun.enable=false 共 {} "
                    "次, /configs 无响应 {} 次",
                    engine, said_disabled ? "tun.enable=false" : "无有效回报", waited, total,
                    reported_off, api_miss));
  }

  std::unexpected<std::string> exit_begun() const {
    log::info(kTarget, fmt::format("[{}] TUN 校验中止: 程序正在退出 (已等 {}ms)", engine,
                                   ms_since(context, started)));
    return std::unexpected(std::string(kSpawnGateShutText));
  }

  std::expected<void, std::string> run() {
    auto next_progress = started + context.timings.tun_progress_every;
    for (;;) {
      if (ending.stop_requested()) return exit_begun();
      // The log and the process are checked before every status request, so an engine that logged
      // a TUN error or died fails at once rather than after the budget.
      if (auto failure = failure_now()) return std::unexpected(std::move(*failure));
      // A pass begun with time left gets the whole status limit: cut to the
      // sliver before the deadline it would count a miss the engine had no
      // chance to avoid.
      const TunStatus status =
          clash_tun_status(context.runtime, api_port, context.timings.tun_status_limit, ending);
      if (status.kind == TunStatus::Kind::Enabled) {
        // An enabled answer ends the passes: the result is that of the interface wait, on
        // kDefaultTunDevice when no device was named.
        return await_iface(status.device.value_or(std::string(kDefaultTunDevice)));
      }
      const bool said_disabled = status.kind == TunStatus::Kind::Disabled;
      // Example: three passes answering NoInfo, Disabled, NoInfo leave api_miss at 2 and
      // reported_off at 1.
      ++(said_disabled ? reported_off : api_miss);
      if (context.clocks.monotonic_now() >= next_progress) {
        log_progress(said_disabled);
        // Advanced by one period, not reset from now: after a long pass, the following passes keep
        // reporting until it catches up with the clock.
        next_progress += context.timings.tun_progress_every;
      }
      // Never sleep past the deadline: the passes end there.
      if (left_until(context, deadline) == milliseconds{0}) break;
      if (!runtime::sleep_for(
              std::min(context.timings.tun_check_poll, left_until(context, deadline)), ending)) {
        return exit_begun();
      }
      // Checked again after the sleep, which may have been cut to the time left, so no pass starts
      // past the deadline.
      if (left_until(context, deadline) == milliseconds{0}) break;
    }
    return budget_used_up();
  }

  std::expected<void, std::string> budget_used_up() {
    // One last log and process check, so a failure that showed up during the final pass wins over
    // the budget verdicts.
    if (auto failure = failure_now()) return std::unexpected(std::move(*failure));
    const std::int64_t waited = ms_since(context, started);
    if (reported_off > 0) {
      return std::unexpected(fmt::format(
          "{}api_port={}, waited_ms={}, reported_off={}, api_miss={}{})", kTunDisabledPrefix,
          api_port, waited, reported_off, api_miss, engine_hint_suffix(hint)));
    }
    log::warn(kTarget,
              fmt::format("[{}] TUN 校验:引擎未回报 tun 状态(/configs 无响应 {} 次, api_port={}),"
                          "回退按名探测 {}",
                          engine, api_miss, api_port, kDefaultTunDevice));
    // The engine never gave a usable answer, so the default device name is probed, for at least
    // tun_iface_min_wait.
    return await_iface(std::string(kDefaultTunDevice));
  }
};

}  // namespace

std::string engine_hint_suffix(const std::optional<std::string>& hint) {
  return hint ? fmt::format(", engine_hint={}", *hint) : std::string();
}

// Lines are judged in order, and a hard failure stops the scan. The retry test comes after the
// three fixed phrases but before the start-error test, so a "[retrying" line holding "error" only
// becomes a hint. A later retry line replaces an earlier one, and a failure clears the retry, so
// at most one of the two is set.
TunLogVerdict scan_tun_log_lines(std::span<const std::string> lines) {
  TunLogVerdict verdict;
  for (const std::string& line : lines) {
    const std::string low = ascii_lower(line);
    const std::string_view trimmed = trim(line);
    if (contains(low, "start tun listening error") || contains(low, "configure tun interface") ||
        contains(low, "initialize inbound/tun")) {
      // The failure text is the trimmed line in its own case, not the lowered copy.
      verdict.failure = std::string(trimmed);
      break;
    }
    if (contains(low, "[retrying")) {
      verdict.retry = retry_message(trimmed);
      continue;
    }
    if ((mentions_tun_start(low) || contains(low, "start inbound/tun")) &&
        (contains(low, "error") || contains(low, "fail") || contains(low, "denied") ||
         contains(low, "fatal"))) {
      verdict.failure = std::string(trimmed);
      break;
    }
    // "FATAL" is matched on the original line and the other words on the lowered copy; wintun
    // lines that contain "-->" are not failures.
    if ((contains(low, "level=error") || contains(low, "level=fatal") || contains(line, "FATAL")) &&
        contains(low, "wintun") && !contains(low, "-->")) {
      verdict.failure = std::string(trimmed);
      break;
    }
  }
  if (verdict.failure) verdict.retry.reset();
  return verdict;
}

std::vector<std::string> tun_check_log_lines(const TunLogSource& source, std::string_view engine) {
  if (const auto* helper = std::get_if<HelperLogSource>(&source)) {
    return helper_log_lines(*helper, engine);
  }
  return engine_output_lines(std::get<EngineOutputSource>(source), engine);
}

std::optional<std::string> classify_tun_failure(const EngineContext& context,
                                                const TunLogSource& source, std::string_view engine,
                                                Clock::time_point started,
                                                std::optional<std::string>& hint,
                                                const TunCheckSeams& seams) {
  const std::vector<std::string> lines = tun_check_log_lines(source, engine);
  TunLogVerdict verdict = scan_tun_log_lines(lines);
  // A failure found in the log wins over the process check; the hint changes only when the log
  // shows no failure.
  if (verdict.failure) return fmt::format("{}{}", kTunErrorPrefix, *verdict.failure);
  if (verdict.retry) hint = std::move(verdict.retry);
  if (const auto* helper = std::get_if<HelperLogSource>(&source)) {
    return root_engine_gone(*helper);
  }
  // For a child this also takes the exited handle, may report a crash and marks the state failed,
  // all under the shared lock.
  return child_gone(context, std::get<EngineOutputSource>(source), engine, started, seams.crash);
}

bool wait_tun_iface_up(std::string_view name, milliseconds timeout, milliseconds poll,
                       const TunCheckSeams& seams, std::stop_token stop) {
  log::info(kTunWaitTarget, fmt::format("[tun] wait_tun_iface_up: 等待接口 {} 出现, timeout={}ms, "
                                        "poll={}ms",
                                        name, timeout.count(), poll.count()));
  // A name with an embedded NUL fails at once, before any probe.
  if (name.find('\0') != std::string_view::npos) {
    log::error(kTunWaitTarget,
               fmt::format("[tun] wait_tun_iface_up: iface_name 含空字节无法转 CString: {} ({})",
                           name, "nul byte found in provided data"));
    return false;
  }
  const milliseconds every = std::max(poll, kMinIfacePoll);
  const auto started = Clock::now();
  // Elapsed is taken before each probe, so even a zero timeout gets one probe, and the last probe
  // comes once elapsed has reached the timeout. Example: a 1000 ms timeout and a 20 ms poll give a
  // 50 ms interval and about 21 probes.
  for (std::uint32_t attempt = 1;; ++attempt) {
    const auto elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - started);
    if (const auto index = seams.interface_index(name)) {
      log::info(
          kTunWaitTarget,
          fmt::format("[tun] wait_tun_iface_up: 接口 {} 已 UP (idx={}, 第 {} 次轮询, 耗时={}ms)",
                      name, *index, attempt, elapsed.count()));
      return true;
    }
    if (elapsed >= timeout) {
      log::warn(kTunWaitTarget,
                fmt::format("[tun] wait_tun_iface_up: 接口 {} 在 {}ms 内未出现 (累计 {} 次轮询)",
                            name, timeout.count(), attempt));
      return false;
    }
    if (!runtime::sleep_for(every, stop)) {
      log::info(
          kTunWaitTarget,
          fmt::format("[tun] wait_tun_iface_up: 停止等待接口 {} (第 {} 次轮询后)", name, attempt));
      return false;
    }
  }
}

std::expected<void, std::string> verify_tun_ready(const EngineContext& context,
                                                  const TunLogSource& source,
                                                  std::string_view engine, milliseconds budget,
                                                  std::uint16_t api_port,
                                                  const TunCheckSeams& seams) {
  const auto started = context.clocks.monotonic_now();
  // The deadline is fixed here as started + budget, and every pass and wait measures against it.
  Verification verification{.context = context,
                            .source = source,
                            .engine = engine,
                            .budget = budget,
                            .api_port = api_port,
                            .seams = seams,
                            .started = started,
                            .deadline = started + budget,
                            .ending = context.spawn_gate->ending()};
  return verification.run();
}

}  // namespace quelt::engine
