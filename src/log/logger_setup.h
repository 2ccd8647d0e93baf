#pragma once
// The set-up of a process's logging pipeline: the event filter, the one
// log-file writer and the outputs that feed it, the telemetry client and
// (on request) standard error, and the start-up sweep of the log directory.
//
// The process has one pipeline (init_logger_with_config): the writer and
// the outputs are installed once and stay for the life of the process; a
// later set-up installs nothing new and only sweeps the directory again.
// A LogPipeline other than the process's is for tests: destroying it
// removes the outputs and the filter it installed.
//
// Thread-safe; set-up normally runs once, on the thread that creates the
// core.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/encrypted_file_writer.h"
#include "log/log_header.h"
#include "log/telemetry.h"
#include "platform/log.h"

namespace quelt {

struct LoggerConfig {
  // The log directory; absent: no log file, only the console.
  std::optional<std::string> log_dir{};
  // The configured filter level; absent or empty: "info" (unless
  // SPDLOG_LEVEL is set and not blank).
  std::optional<std::string> log_level{};
  bool enable_file_logging = false;
};

// The logging target of the set-up's own events.
inline constexpr std::string_view kLogSetupTarget = "proxy_log";

class LogPipeline {
 public:
  // Whatever the set-up takes from the process; defaults are the process's.
  struct Seams {
    TelemetryGuard* telemetry = &TELEMETRY_GUARD;
    // QUELT_LOG_PLAINTEXT, read once per process.
    std::function<bool()> plaintext_switch{};
    // Passed on to the writer (see EncryptedFileWriterOptions).
    std::function<std::string()> today{};
    std::function<std::string()> current_prefix{};
    Cell<std::optional<StartupExtras>>* extras = nullptr;
    DiagnosticSink diagnostics{};
  };

  LogPipeline();
  explicit LogPipeline(Seams seams);
  ~LogPipeline();
  LogPipeline(const LogPipeline&) = delete;
  LogPipeline& operator=(const LogPipeline&) = delete;

  // Sets up the pipeline (see init_logger_with_config). Never fails.
  void init(const LoggerConfig& config);

  // Installs `writer` unless one was installed before; false (and a DEBUG
  // line) then.
  bool init_global_writer(SharedLogWriter writer);
  // The installed writer, or null.
  SharedLogWriter writer() const;

 private:
  void install(std::shared_ptr<const log::Filter> filter,
               std::vector<std::shared_ptr<log::Output>> outputs);
  // Says on the diagnostic sink which file this run writes in clear: with
  // the switch on, always; with it off, when today's file began in clear.
  void announce_log_form(Cell<EncryptedFileWriter>& writer, bool plaintext);

  Seams seams_;  // constant after construction
  mutable std::mutex mu_;
  SharedLogWriter writer_;              // guarded by mu_; set once
  bool installed_ = false;              // guarded by mu_
  std::vector<log::OutputId> outputs_;  // guarded by mu_
};

// The process's pipeline. Never destroyed.
LogPipeline& process_log_pipeline();

// Sets up the process's pipeline:
// 1. the filter of filter_directives(SPDLOG_LEVEL when set and UTF-8,
//    config.log_level), a blank SPDLOG_LEVEL counting as unset;
// 2. without file logging or a directory: the console output (plain) and
//    the telemetry output, and nothing more;
// 3. otherwise the directory is created (0700; a failure is noted on
//    standard error and set-up goes on), the writer installed (with
//    QUELT_LOG_PLAINTEXT on, standard error is told the day's file and
//    whether its lines go in clear: plaintext_notice; with it off, when
//    the day's file began in clear all the same: plaintext_kept_notice),
//    and the file output, the telemetry output and, when
//    QUELT_FORCE_CONSOLE_LOG is exactly "1", a console output with styled
//    field names; then INFO
//    "[log] logger 已就绪: level=`{}`, dir={}, file_logging=true", the
//    retention sweep and the budget check (reported at INFO).
void init_logger_with_config(const LoggerConfig& config);

// Installs the process's writer once; see LogPipeline::init_global_writer.
bool init_global_writer(SharedLogWriter writer);

// Deletes what cleanup_old_logs returns, logging INFO "[log]
// cleanup_old_log_files 已删除 path={}" per file, WARN "[log]
// cleanup_old_log_files 删除失败" (path, err) per failure, and when anything
// went, INFO "[log] cleanup_old_log_files 完成 dir={} max_days={} 实际删除={}".
// `max_days` is only reported: retention is one day. Returns the count.
std::size_t cleanup_old_log_files(const std::filesystem::path& dir, std::uint32_t max_days);
std::size_t cleanup_old_log_files(const std::filesystem::path& dir, std::uint32_t max_days,
                                  std::string_view today);

// Logs `text` as the message of an INFO event (target proxy_log).
void log_report_info(std::string_view text);

}  // namespace quelt
