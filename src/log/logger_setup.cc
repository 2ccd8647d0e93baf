/*
 * Builds the process's logging pipeline from a LoggerConfig: a directive filter, a telemetry
 * output, and either a plain console output or the log-file writer with its file output.
 * LogPipeline keeps the writer, the install flag and the ids of added outputs under one mutex. The
 * Seams supply the date, prefix, plaintext switch and diagnostic sink. init installs the filter
 * and outputs only on its first run, while the retention sweep and budget check run on every call
 * that has a log directory.
 */
#include "log/logger_setup.h"

#include <fmt/format.h>

#include <memory>
#include <utility>

#include "log/log_filter.h"
#include "log/log_outputs.h"
#include "log/log_prefix.h"
#include "log/log_retention.h"
#include "log/log_time.h"
#include "log/plaintext_switch.h"
#include "log/telemetry_output.h"
#include "platform/fs.h"
#include "platform/system_info.h"

namespace quelt {
namespace {

// Only passed to cleanup_old_log_files for its summary line; the files the sweep picks do not
// depend on it.
constexpr std::uint32_t kRetentionDays = 1;

}  // namespace

LogPipeline::LogPipeline() : LogPipeline(Seams{}) {}

LogPipeline::LogPipeline(Seams seams) : seams_(std::move(seams)) {
  // Each missing seam is filled with the process default, so the rest of the class calls them
  // without null checks.
  if (seams_.telemetry == nullptr) seams_.telemetry = &TELEMETRY_GUARD;
  if (!seams_.plaintext_switch) seams_.plaintext_switch = log_plaintext_switch_init;
  if (!seams_.today) seams_.today = [] { return log_date_stamp(); };
  if (!seams_.current_prefix) seams_.current_prefix = current_log_prefix;
  if (!seams_.diagnostics) seams_.diagnostics = write_log_diagnostic;
}

// Undoes only what this pipeline added: the outputs whose ids it recorded, and the global filter
// only when install ran.
LogPipeline::~LogPipeline() {
  std::lock_guard lock(mu_);
  for (log::OutputId id : outputs_) log::remove_output(id);
  if (installed_) log::set_filter(nullptr);
}

bool LogPipeline::init_global_writer(SharedLogWriter writer) {
  {
    std::lock_guard lock(mu_);
    // The first writer wins; a later one is dropped and the caller learns it from the false
    // result.
    if (writer_ == nullptr) {
      writer_ = std::move(writer);
      return true;
    }
  }
  return false;
}

SharedLogWriter LogPipeline::writer() const {
  std::lock_guard lock(mu_);
  return writer_;
}

void LogPipeline::install(std::shared_ptr<const log::Filter> filter,
                          std::vector<std::shared_ptr<log::Output>> outputs) {
  std::lock_guard lock(mu_);
  installed_ = true;
  log::set_filter(std::move(filter));
  for (auto& output : outputs) outputs_.push_back(log::add_output(std::move(output)));
}

void LogPipeline::init(const LoggerConfig& config) {
  std::optional<std::string_view> level;
  if (config.log_level && !config.log_level->empty()) level = *config.log_level;
  const std::optional<std::string> env_filter = sys::environment_text("SPDLOG_LEVEL");
  const std::string directives = filter_directives(env_filter, level);
  auto filter =
      std::make_shared<DirectiveFilter>(DirectiveFilter::parse(directives, seams_.diagnostics));
  auto telemetry_output = std::make_shared<TelemetryLogOutput>(*seams_.telemetry);

  // The flag is read and the lock released at once, because install takes mu_ itself and must not
  // be entered while it is held here.
  bool already_installed;
  {
    std::lock_guard lock(mu_);
    already_installed = installed_;
  }

  if (!config.enable_file_logging || !config.log_dir) {
    if (!already_installed) {
      install(std::move(filter),
              {std::make_shared<ConsoleLogOutput>(LineStyle::Plain), std::move(telemetry_output)});
    }
    return;
  }

  const std::filesystem::path dir = *config.log_dir;
  const std::string prefix = seams_.current_prefix();
  log::debug(kLogSetupTarget, "[log] init_logger_with_config 启动 EncryptedFileWriter",
             {{"log_dir", dir.native()}, {"prefix", prefix}});
  const bool plaintext = seams_.plaintext_switch();
  auto writer = std::make_shared<Cell<EncryptedFileWriter>>(
      EncryptedFileWriter({.log_dir = dir,
                           .prefix = prefix,
                           .plaintext = plaintext,
                           .today = seams_.today,
                           .current_prefix = seams_.current_prefix,
                           .extras = seams_.extras,
                           .diagnostics = seams_.diagnostics}));
  // The directory is created whether or not this writer ends up installed.
  writer->lock_plain()->create_log_dir();
  if (!init_global_writer(writer)) {
    log::debug(kLogSetupTarget,
               fmt::format("[log] init_global_writer 重复调用 dir={} prefix={}（已被初始化，忽略）",
                           dir.native(), prefix));
  } else {
    announce_log_form(*writer, plaintext);
  }

  if (!already_installed) {
    // The output takes this->writer() rather than the local writer, so it feeds whichever writer
    // was installed first.
    std::vector<std::shared_ptr<log::Output>> outputs = {
        std::make_shared<FileLogOutput>(this->writer()), std::move(telemetry_output)};
    // Only the exact text "1" adds the styled console; an unset variable compares unequal.
    if (sys::environment_text("QUELT_FORCE_CONSOLE_LOG") == "1") {
      outputs.push_back(std::make_shared<ConsoleLogOutput>(LineStyle::StyledFieldNames));
    }
    install(std::move(filter), std::move(outputs));
    log::info(kLogSetupTarget,
              fmt::format("[log] logger 已就绪: level=`{}`, dir={}, file_logging=true", directives,
                          dir.native()));
  }

  // The date is read once so the sweep and the budget check judge the same day.
  const std::string today = seams_.today();
  cleanup_old_log_files(dir, kRetentionDays, today);
  enforce_log_dir_budget(dir, log_report_info, today);
}

void LogPipeline::announce_log_form(Cell<EncryptedFileWriter>& writer, bool plaintext) {
  // A day's file keeps the form it began with, so the switch does not
  // reach a file an earlier run began in the other form: say which file is
  // clear.
  auto locked = writer.lock_plain();
  // Without the switch only a file begun earlier can be clear. A new one is
  // left to the first line written, as without the notice: the first open
  // also sweeps older days and notes that on standard error.
  if (!plaintext && !locked->todays_file_begun()) return;
  auto form = locked->current_form();
  if (!form) return;
  // With the switch on, a notice is given for either form, saying whether the file is clear or
  // stayed enciphered; with it off, only a plain file gets a notice.
  if (plaintext) {
    seams_.diagnostics(plaintext_notice(locked->current_path(), *form));
  } else if (*form == LogFileForm::Plain) {
    seams_.diagnostics(plaintext_kept_notice(locked->current_path()));
  }
}

LogPipeline& process_log_pipeline() {
  // Allocated once and never deleted, so its destructor never runs and never removes the process's
  // outputs or filter.
  static LogPipeline* const pipeline = new LogPipeline();
  return *pipeline;
}

void init_logger_with_config(const LoggerConfig& config) { process_log_pipeline().init(config); }

bool init_global_writer(SharedLogWriter writer) {
  return process_log_pipeline().init_global_writer(std::move(writer));
}

std::size_t cleanup_old_log_files(const std::filesystem::path& dir, std::uint32_t max_days) {
  return cleanup_old_log_files(dir, max_days, log_date_stamp());
}

std::size_t cleanup_old_log_files(const std::filesystem::path& dir, std::uint32_t max_days,
                                  std::string_view today) {
  std::size_t deleted = 0;
  // A failed removal is logged at WARN and not counted, so the result covers only files actually
  // removed.
  for (const std::filesystem::path& path : cleanup_old_logs(dir, today)) {
    if (auto removed = fs::remove_existing_file(path); removed) {
      ++deleted;
      log::info(kLogSetupTarget,
                fmt::format("[log] cleanup_old_log_files 已删除 path={}", path.native()));
    } else {
      log::warn(kLogSetupTarget, "[log] cleanup_old_log_files 删除失败",
                {{"path", path.native()}, {"err", removed.error().reason()}});
    }
  }
  // The summary line is skipped when nothing was removed, including when every removal failed.
  if (deleted > 0) {
    log::info(kLogSetupTarget,
              fmt::format("[log] cleanup_old_log_files 完成 dir={} max_days={} 实际删除={}",
                          dir.native(), max_days, deleted));
  }
  return deleted;
}

void log_report_info(std::string_view text) { log::info(kLogSetupTarget, text); }

}  // namespace quelt
