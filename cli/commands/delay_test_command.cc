/*
 * Runs the batch delay test of the cached nodes and shows its progress. cmd_test refuses when
 * tests are off or the cache is empty or corrupt; run_delay_test then gets an engine through
 * delay_test_engine, starts a core speed-test job on that engine's control port and polls it. The
 * polled rows become delay records, which are logged as a summary, written to the store's
 * node_delays and printed as a ranking. A standby engine started for the test is stopped on each
 * of the three paths after the engine was had: a failed job start, a refusal, or the end.
 */
#include "cli/commands/delay_test_command.h"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "cli/cached_nodes.h"
#include "cli/cli_config.h"
#include "cli/commands/delay_ranking.h"
#include "cli/commands/delay_test_engine.h"
#include "cli/commands/node_delays.h"
#include "cli/error_messages.h"
#include "cli/failure_lines.h"
#include "cli/terminal/console_output.h"
#include "core/engine_entries.h"
#include "core/health/delay_test_params.h"
#include "core/health/speed_test.h"
#include "engine/controller_secret.h"
#include "platform/log.h"
#include "platform/unicode.h"

namespace quelt::cli {
namespace {

constexpr std::string_view kTarget = "quelt_cli::commands";

enum class RowsShown { All, MeasuredOnly };

// Prints each row that finished since the last call.
void print_finished_rows(const std::vector<SpeedTestResult>& rows, std::set<std::string>& printed,
                         RowsShown shown) {
  for (const SpeedTestResult& row : rows) {
    // `printed` holds names, so each row is printed once across polls; of two rows with the same
    // name only the first one found finished is printed.
    if (!row.finished() || printed.contains(row.name)) continue;
    // Under a refusal unmeasured rows are left out, since their missing delay is no timeout.
    if (shown == RowsShown::MeasuredOnly && !row.measured()) continue;
    printed.insert(row.name);
    const std::string name = printable_text(row.name);
    print_out(row.measured() ? fmt::format("    {} ... {}ms\n", name, *row.delay_ms)
                             : fmt::format("    {} ... 超时\n", name));
  }
}

std::vector<NodeDelayRecord> delay_records_of(const std::vector<SpeedTestResult>& rows) {
  std::vector<NodeDelayRecord> records;
  records.reserve(rows.size());
  for (const SpeedTestResult& row : rows) {
    // Any row that is not measured() becomes a record without a delay, which the ranking shows as
    // a timeout and places last.
    records.push_back({.name = row.name, .delay_ms = row.measured() ? row.delay_ms : std::nullopt});
  }
  return records;
}

// Polls the job until it is done, the deadline passed or the engine on
// `api_port` refuses this process (its unmeasured rows are then no
// timeouts and are not shown); the last rows.
std::vector<SpeedTestResult> follow_job(QueltCore& core, const std::string& job_id,
                                        std::uint16_t api_port, const DelayTestOptions& options) {
  const auto deadline = std::chrono::steady_clock::now() + options.deadline;
  std::set<std::string> printed;
  for (;;) {
    const std::vector<SpeedTestResult> rows = speed_test_snapshot(core, job_id);
    // Read after the rows: a test that ended on a refusal marked it first.
    const bool refused = engine::controller_secret_refused(api_port);
    print_finished_rows(rows, printed, refused ? RowsShown::MeasuredOnly : RowsShown::All);
    // A refusal stops polling at once; otherwise the loop runs until the core reports the job done
    // or the deadline passes, e.g. 120 s with 300 ms pauses is about 400 polls.
    if (refused || speed_test_is_done(core, job_id) ||
        std::chrono::steady_clock::now() >= deadline) {
      break;
    }
    options.sleep(options.poll_interval);
  }
  // A last snapshot is taken before cancelling, so rows that finished after the final poll still
  // count.
  std::vector<SpeedTestResult> rows = speed_test_snapshot(core, job_id);
  speed_test_cancel(core, job_id);
  return rows;
}

void log_summary(const std::vector<NodeDelayRecord>& records) {
  std::size_t measured = 0;
  for (const NodeDelayRecord& record : records) measured += record.delay_ms ? 1 : 0;
  if (const auto fastest = fastest_delay_record(records)) {
    const NodeDelayRecord& best = records[*fastest];
    log::info(kTarget, fmt::format("[测速] 完成: 总={}个, 成功={}个, 超时={}个, 最快={}({}ms)",
                                   records.size(), measured, records.size() - measured, best.name,
                                   *best.delay_ms));
  } else {
    log::warn(kTarget, fmt::format("[测速] 完成: 总={}个, 全部超时", records.size()));
  }
}

void store_delays(const std::string& data_dir, const std::vector<NodeDelayRecord>& records) {
  log::info(kTarget, "[测速] 保存延迟缓存");
  const std::string text = node_delays_text(records);
  // The store is loaded afresh and only node_delays is replaced, so its other fields keep their
  // stored values.
  CliConfig config = CliConfig::load(data_dir);
  config.node_delays = text;
  static_cast<void>(config.save(data_dir));  // a failure is logged by the store
}

}  // namespace

void run_delay_test(QueltCore& core, const std::string& data_dir, const AppSettings& settings,
                    const DelayTestOptions& options) {
  log::info(kTarget, "[测速] 测速并缓存延迟开始");
  const CliConfig config = CliConfig::load(data_dir);
  if (!config.nodes_json) {
    log::warn(kTarget, "[测速] 无缓存节点, 跳过测速");
    return;
  }
  const auto nodes = parse_cached_nodes(*config.nodes_json);
  // Unlike cmd_test, a missing or corrupt cache here is only logged, since this also runs after a
  // login without the menu's checks.
  if (!nodes) {
    log::error(kTarget, "[测速] 节点数据解析失败, 跳过测速");
    return;
  }
  if (nodes->empty()) {
    log::warn(kTarget, "[测速] 节点列表为空, 跳过测速");
    return;
  }
  if (!settings.delay_test.enabled) {
    log::info(kTarget, "[测速] 服务端关闭了测速, 跳过（保留既有延迟缓存）");
    print_out("\n  ⏱️  测速已在配置中关闭\n\n");
    return;
  }
  log::info(kTarget, fmt::format("[测速] 开始: {}个节点", nodes->size()));
  print_out("\n  ⏱️  测试节点延迟...\n\n");

  // Without an engine nothing is tested and the stored delays stay.
  const auto engine = delay_test_engine(core, data_dir, config, options.search);
  if (!engine) return;
  log::info(kTarget, fmt::format("[测速] 引擎状态: API端口={}在线={}", engine->api_port, true));
  DelayTestParams params = delay_test_params(core);
  // The core's parameters are kept except the port, which has to be that of the engine just found
  // or started.
  params.api_port = engine->api_port;
  auto job = speed_test_start(core, *config.nodes_json, params);
  if (!job) {
    const std::string message = user_message_for_error(job.error());
    log::error(kTarget, fmt::format("[测速] 启动失败: {}", message));
    print_out(fmt::format("    测速启动失败: {}\n", failure_reason(job.error())));
    // A failed start still stops the standby engine, so none stays behind from a test that never
    // ran.
    if (engine->started_here) cleanup_standby_engine(core);
    return;
  }
  const std::vector<NodeDelayRecord> records =
      delay_records_of(follow_job(core, *job, engine->api_port, options));
  // Checked again after polling, since follow_job may have ended on a refusal; then nothing is
  // logged, stored or ranked.
  if (engine::controller_secret_refused(engine->api_port)) {
    // Another quelt-cli restarted the engine mid-test: the stored delays
    // stay, as nothing was measured that could replace them.
    say_engine_restarted_elsewhere();
    if (engine->started_here) cleanup_standby_engine(core);
    return;
  }
  log_summary(records);
  store_delays(data_dir, records);
  print_out(delay_ranking_text(records));
  if (engine->started_here) cleanup_standby_engine(core);
}

void cmd_test(QueltCore& core, const std::string& data_dir, const AppSettings& settings,
              const DelayTestOptions& options) {
  log::info(kTarget, "[测速] 测速命令开始");
  if (!settings.delay_test.enabled) {
    log::info(kTarget, "[测速] OSS delayTest.enabled=false → 短路批量测速入口");
    print_out("\n  ℹ️  批量测速已被服务端禁用\n");
    return;
  }
  const CliConfig config = CliConfig::load(data_dir);
  const std::string stored = config.nodes_json.value_or("");
  const std::string_view cached = unicode::trim(stored);
  // `nodes` is empty when the stored text is blank after trimming and otherwise holds the parse
  // result, so a blank cache and a corrupt one get different messages.
  auto nodes = cached.empty() ? std::nullopt : std::optional(parse_cached_nodes(cached));
  if (nodes && !*nodes) {
    log::error(kTarget, fmt::format("[测速] 节点数据解析错误: {}", nodes->error()));
    print_err(fmt::format("  ❌ 节点数据损坏: {}，请刷新订阅后重试\n", nodes->error()));
    return;
  }
  if (!nodes || (*nodes)->empty()) {
    log::warn(kTarget, "[测速] 无缓存节点, 跳过测速");
    print_err("  ❌ 没有缓存的节点\n");
    return;
  }
  // run_delay_test loads and parses the store again on its own.
  run_delay_test(core, data_dir, settings, options);
}

}  // namespace quelt::cli
