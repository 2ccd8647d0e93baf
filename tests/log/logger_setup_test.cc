/*
 * Checks LogPipeline, which connects the log calls to the log file, standard error and telemetry.
 * The fixture starts telemetry with a recording transport and clears SPDLOG_LEVEL and
 * QUELT_FORCE_CONSOLE_LOG. Its pipelines get seams that fix the plaintext switch, the date
 * 20240510 and the prefix linux-cli, so files land at logs/linux-cli-20240510.log and notes go to
 * notes_. The tests cover level filtering into the file and into events with breadcrumbs, the
 * choice of console output, a repeated init keeping its writer and sweeping again, and the notices
 * about whether today's file is written in clear or enciphered form.
 */
#include "log/logger_setup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "log/log_test_support.h"
#include "log/plaintext_switch.h"
#include "support/env_guard.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace quelt {
namespace {

namespace stdfs = std::filesystem;
using testing::EnvGuard;

// The lines of a plain log file without their timestamps.
std::vector<std::string> untimed_lines(const stdfs::path& path) {
  std::vector<std::string> out;
  for (const std::string& line : testing::split_lines(testing::read_text_file(path))) {
    // A timestamp such as "2024-05-06 07:08:09.012" plus its following space is 24 characters;
    // shorter lines are kept whole.
    out.push_back(line.size() > 24 ? line.substr(24) : line);
  }
  return out;
}

class LoggerSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(init_telemetry(telemetry_, "http://key@127.0.0.1:9/1",
                               {.app_id = "cli.linux.brenmor",
                                .version = "0.1.0",
                                .brand = "linux",
                                .engine = "mihomo",
                                .platform = "cli",
                                .environment = "production"},
                               [record = record_](const sentry::ClientOptions&) {
                                 return std::make_unique<testing::RecordingTransport>(record);
                               }));
  }

  enum class Switch { On, Off };

  // QUELT_LOG_PLAINTEXT on unless said otherwise: plain files read easily.
  std::unique_ptr<LogPipeline> make_pipeline(Switch plaintext = Switch::On) {
    // The switch is captured by value, so the answer the pipeline gets is fixed when the pipeline
    // is made.
    return std::make_unique<LogPipeline>(
        LogPipeline::Seams{.telemetry = &telemetry_,
                           .plaintext_switch = [plaintext] { return plaintext == Switch::On; },
                           .today = [] { return std::string("20240510"); },
                           .current_prefix = [] { return std::string("linux-cli"); },
                           .extras = &extras_,
                           .diagnostics = [this](std::string_view t) { notes_.emplace_back(t); }});
  }

  LoggerConfig file_config(std::string level) const {
    // Only the directory, the level and file logging are set; the other LoggerConfig members keep
    // their defaults.
    return {
        .log_dir = log_dir().string(), .log_level = std::move(level), .enable_file_logging = true};
  }
  stdfs::path log_dir() const { return dir_ / "logs"; }
  stdfs::path log_file() const { return log_dir() / "linux-cli-20240510.log"; }

  // A run before this one wrote "earlier\n" into today's file, in `form`.
  void write_earlier_run(LogFileForm form) {
    // The writer is destroyed at the end of this helper, leaving today's file in the chosen form
    // for the next pipeline to find.
    EncryptedFileWriter earlier_run({.log_dir = log_dir(),
                                     .prefix = "linux-cli",
                                     .plaintext = form == LogFileForm::Plain,
                                     .today = [] { return std::string("20240510"); },
                                     .current_prefix = [] { return std::string("linux-cli"); }});
    ASSERT_TRUE(earlier_run.write("earlier\n"));
  }

  std::vector<json::Value> payloads() const {
    std::vector<json::Value> out;
    for (const auto& envelope : record_->envelopes())
      out.push_back(testing::envelope_payload(envelope));
    return out;
  }

  // Unset for the fixture's life so a value in the developer's environment cannot change the
  // directive list or add console output.
  EnvGuard no_filter_variable_{"SPDLOG_LEVEL", std::nullopt};
  EnvGuard no_console_{"QUELT_FORCE_CONSOLE_LOG", std::nullopt};
  testing::TempDir dir_;
  std::shared_ptr<testing::EnvelopeRecord> record_ = std::make_shared<testing::EnvelopeRecord>();
  TelemetryGuard telemetry_;
  // Handed to every pipeline through Seams::extras.
  Cell<std::optional<StartupExtras>> extras_;
  // Gathers every text the pipeline passes to its diagnostics seam, which the notice tests compare
  // whole.
  std::vector<std::string> notes_;
};

TEST_F(LoggerSetupTest, AtWarnInfoIsDroppedWarnIsABreadcrumbAndErrorAnEvent) {
  auto pipeline = make_pipeline();
  // At warn, the info line is dropped everywhere. The warn line reaches the file and also becomes
  // a breadcrumb carried by the next event. Only the error line produces an event.
  pipeline->init(file_config("warn"));
  log::info("proxy_node", "info line");
  log::warn("proxy_node", "warn line", {{"n", 1}});
  log::error("proxy_node", "error line", {{"url", "https://h.example/sub/tok123"}, {"code", 7}});

  EXPECT_EQ(
      untimed_lines(log_file()),
      (std::vector<std::string>{"[WARN] warn line n=1",
                                "[ERROR] error line url=https://h.example/sub/tok123 code=7"}));
  const auto events = payloads();
  ASSERT_EQ(events.size(), 1u);
  const json::Value& event = events[0];
  EXPECT_EQ(event["message"], "error line");
  EXPECT_EQ(event["logger"], "proxy_node");
  EXPECT_EQ(event["level"], "error");
  // The event's copy of the fields has the URL's last path segment replaced with <redacted>, while
  // the file line above keeps it as logged.
  EXPECT_EQ(event["contexts"]["log fields"],
            json::Value({{"url", "https://h.example/sub/<redacted>"}, {"code", 7}}));
  EXPECT_EQ(event["tags"]["app.id"], "cli.linux.brenmor");
  EXPECT_EQ(event["tags"]["app.engine"], "mihomo");
  EXPECT_EQ(event["tags"]["platform"], "cli");
  // BUILD_GIT_HASH is a compile-time macro, so the tag must equal whatever the build defined.
  EXPECT_EQ(event["tags"]["git.hash"], std::string(BUILD_GIT_HASH));
  const json::Value crumbs = event["breadcrumbs"]["values"];
  ASSERT_EQ(crumbs.size(), 1u);
  EXPECT_EQ(crumbs[0]["type"], "log");
  EXPECT_EQ(crumbs[0]["category"], "proxy_node");
  // Breadcrumbs spell the warn level "warning".
  EXPECT_EQ(crumbs[0]["level"], "warning");
  EXPECT_EQ(crumbs[0]["message"], "warn line");
  EXPECT_EQ(crumbs[0]["data"], json::Value({{"n", 1}}));
}

TEST_F(LoggerSetupTest, ReadyLineNamesTheDirectiveList) {
  // The variable wins over the configured warn, so the info-level ready line passes and shows the
  // word info with the library directives appended.
  EnvGuard variable("SPDLOG_LEVEL", "info");
  auto pipeline = make_pipeline();
  pipeline->init(file_config("warn"));
  EXPECT_EQ(untimed_lines(log_file()),
            std::vector<std::string>{
                "[INFO] [log] logger 已就绪: level=`info,libcurl=warn,platform::url=warn,"
                "platform::http=warn,openssl=warn,nghttp2=warn,platform::runtime=warn`, dir=" +
                log_dir().string() + ", file_logging=true"});
}

TEST_F(LoggerSetupTest, EmptyFilterVariableKeepsInfoLines) {
  // An empty variable and an empty level both fall through to info, so the ready line and the info
  // line reach the file.
  EnvGuard variable("SPDLOG_LEVEL", "");
  auto pipeline = make_pipeline();
  pipeline->init(file_config(""));
  log::info("proxy_node", "info line");
  EXPECT_EQ(untimed_lines(log_file()),
            (std::vector<std::string>{
                "[INFO] [log] logger 已就绪: level=`info,libcurl=warn,platform::url=warn,"
                "platform::http=warn,openssl=warn,nghttp2=warn,platform::runtime=warn`, dir=" +
                    log_dir().string() + ", file_logging=true",
                "[INFO] info line"}));
}

TEST_F(LoggerSetupTest, ConsoleOutputsFollowTheSwitchAndTheFileSetting) {
  struct Row {
    const char* what;
    std::optional<std::string_view> force;
    bool file_logging;
    std::string expected_stderr;
  };
  // Only the value "1" adds a styled console next to the file; "true" does not. Without file
  // logging, a plain console takes its place.
  const Row rows[] = {
      {"file only", std::nullopt, true, ""},
      {"the word true adds nothing", "true", true, ""},
      {"1 adds a styled console", "1", true, "[WARN] to console \x1b[3mk\x1b[0m\x1b[2m=\x1b[0mv\n"},
      {"no file logging: plain console", std::nullopt, false, "[WARN] to console k=v\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EnvGuard force("QUELT_FORCE_CONSOLE_LOG", row.force);
    testing::StderrCapture err;
    {
      // The pipeline lives only in this block, so it is gone before err.text() restores and reads
      // standard error.
      auto pipeline = make_pipeline();
      LoggerConfig config = file_config("warn");
      config.enable_file_logging = row.file_logging;
      pipeline->init(config);
      log::warn("proxy_node", "to console", {{"k", "v"}});
    }
    const std::string text = err.text();
    // The console line carries the same 24-character timestamp prefix as file lines, which is
    // removed before comparing.
    EXPECT_EQ(text.size() > 24 ? text.substr(24) : text, row.expected_stderr);
    EXPECT_EQ(stdfs::exists(log_file()), row.file_logging);
    // Removing the directory lets the next row's exists() check see only its own file.
    stdfs::remove_all(log_dir());
  }
}

TEST_F(LoggerSetupTest, ASecondSetUpKeepsTheFirstWriterAndSweepsAgain) {
  auto pipeline = make_pipeline();
  pipeline->init(file_config("info"));
  const SharedLogWriter first = pipeline->writer();
  ASSERT_NE(first, nullptr);

  // Written after the first init, so only the second init's sweep can remove them.
  std::ofstream(log_dir() / "linux-cli-20240501.log") << "old";
  std::ofstream(log_dir() / "linux-cli-20240502.log") << "old";
  testing::LogCapture log;
  // The second init reuses the first writer instead of opening another, so its sweep lines reach
  // the file once, not once per writer.
  pipeline->init(file_config("info"));

  EXPECT_EQ(pipeline->writer(), first);
  EXPECT_FALSE(stdfs::exists(log_dir() / "linux-cli-20240501.log"));
  EXPECT_FALSE(stdfs::exists(log_dir() / "linux-cli-20240502.log"));
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"INFO proxy_log: [log] cleanup_old_log_files 已删除 path=" +
                                          (log_dir() / "linux-cli-20240501.log").string(),
                                      "INFO proxy_log: [log] cleanup_old_log_files 已删除 path=" +
                                          (log_dir() / "linux-cli-20240502.log").string(),
                                      "INFO proxy_log: [log] cleanup_old_log_files 完成 dir=" +
                                          log_dir().string() + " max_days=1 实际删除=2"}));
  // One pipeline: each of these lines reached the file once.
  const auto lines = untimed_lines(log_file());
  // Exactly one copy shows that a single pipeline wrote to the file.
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "[INFO] [log] cleanup_old_log_files 完成 dir=" + log_dir().string() +
                           " max_days=1 实际删除=2"),
            1);
}

TEST_F(LoggerSetupTest, ThePlaintextNoticeNamesTheFileAndItsTrueForm) {
  auto pipeline = make_pipeline();
  pipeline->init(file_config("info"));
  // With the switch on and no earlier file, the note names the plain form, and the file starts
  // without the magic.
  EXPECT_EQ(notes_, std::vector<std::string>{plaintext_notice(log_file(), LogFileForm::Plain)});
  EXPECT_FALSE(testing::read_text_file(log_file()).starts_with(log_header_magic()));
}

TEST_F(LoggerSetupTest, TodaysEncipheredFileIsSaidToStayEnciphered) {
  write_earlier_run(LogFileForm::Enciphered);
  auto pipeline = make_pipeline();
  pipeline->init(file_config("info"));
  EXPECT_EQ(notes_,
            std::vector<std::string>{plaintext_notice(log_file(), LogFileForm::Enciphered)});
  const std::string kept = testing::read_text_file(log_file());
  // Today's earlier file keeps its magic; its body, deciphered from offset 0, still begins with
  // the earlier run's line.
  ASSERT_TRUE(kept.starts_with(log_header_magic()));
  EXPECT_TRUE(
      testing::decipher_log_body(std::string_view(kept).substr(8)).starts_with("earlier\n"));
}

TEST_F(LoggerSetupTest, TodaysClearFileIsSaidToStayClearWithTheSwitchOff) {
  write_earlier_run(LogFileForm::Plain);
  auto pipeline = make_pipeline(Switch::Off);
  pipeline->init(file_config("info"));
  EXPECT_EQ(notes_, std::vector<std::string>{plaintext_kept_notice(log_file())});
  const std::string kept = testing::read_text_file(log_file());
  // The clear file is appended to, not replaced: the earlier line comes first and this run's ready
  // line follows.
  EXPECT_TRUE(kept.starts_with("earlier\n")) << kept;
  EXPECT_NE(kept.find("[log] logger 已就绪"), std::string::npos) << kept;
}

TEST_F(LoggerSetupTest, WithTheSwitchOffAnEncipheredOrNewFileGoesUnmentioned) {
  // In both cases the switch being off means no note and an enciphered file, whether new or
  // reused.
  for (const bool earlier : {false, true}) {
    SCOPED_TRACE(earlier ? "enciphered file of an earlier run" : "no file yet");
    stdfs::remove_all(log_dir());
    notes_.clear();
    if (earlier) write_earlier_run(LogFileForm::Enciphered);
    {
      auto pipeline = make_pipeline(Switch::Off);
      pipeline->init(file_config("info"));
    }
    EXPECT_EQ(notes_, std::vector<std::string>{});
    EXPECT_TRUE(testing::read_text_file(log_file()).starts_with(log_header_magic()));
  }
}

// Looking for a clear file must not open a new one: the first open sweeps
// older days and would say so on standard error.
TEST_F(LoggerSetupTest, WithTheSwitchOffAQuietSetUpSaysNothing) {
  // At warn the info-level ready line is dropped, so nothing forces today's file open, and the old
  // file's day is not swept.
  stdfs::create_directories(log_dir());
  std::ofstream(log_dir() / "linux-cli-20240501.log") << "old";
  auto pipeline = make_pipeline(Switch::Off);
  pipeline->init(file_config("warn"));
  EXPECT_EQ(notes_, std::vector<std::string>{});
  EXPECT_FALSE(stdfs::exists(log_file()));
}

TEST(PlaintextNotice, SaysWhereTheClearTextGoes) {
  // Each notice embeds the full file path and ends in a line feed.
  EXPECT_EQ(plaintext_notice("/h/.quelt-cli/logs/linux-cli-20240510.log", LogFileForm::Plain),
            "[quelt-log] QUELT_LOG_PLAINTEXT 已开启：本次运行日志以明文写入 "
            "/h/.quelt-cli/logs/linux-cli-20240510.log，勿在生产环境使用\n");
  EXPECT_EQ(plaintext_notice("/h/.quelt-cli/logs/linux-cli-20240510.log", LogFileForm::Enciphered),
            "[quelt-log] QUELT_LOG_PLAINTEXT 已开启，但今天的日志 "
            "/h/.quelt-cli/logs/linux-cli-20240510.log 已按加密格式创建，本次运行仍加密写入；"
            "明文从下一个新建的日志文件开始（明天的日志，或本文件满 48 MiB "
            "轮转后），勿在生产环境使用\n");
  EXPECT_EQ(plaintext_kept_notice("/h/.quelt-cli/logs/linux-cli-20240510.log"),
            "[quelt-log] QUELT_LOG_PLAINTEXT 未开启，但今天的日志 "
            "/h/.quelt-cli/logs/linux-cli-20240510.log 已以明文开始，本次运行继续以明文写入该文件；"
            "加密从下一个新建的日志文件开始（明天的日志，或本文件满 48 MiB 轮转后）\n");
}

// The note is the one word the user reads about the log: the lines that
// cannot be written after it do not repeat it.
TEST_F(LoggerSetupTest, AnUncreatableDirectoryIsNotedOnceAndSetUpGoesOn) {
  // A regular file named blocker makes blocker/logs impossible to create, which gives the errno
  // text "Not a directory".
  std::ofstream(dir_ / "blocker") << "x";
  auto pipeline = make_pipeline();
  pipeline->init({.log_dir = (dir_ / "blocker" / "logs").string(),
                  .log_level = "warn",
                  .enable_file_logging = true});
  // Init still yields a writer even though its directory could not be made.
  EXPECT_NE(pipeline->writer(), nullptr);
  log::warn("proxy_node", "first lost line");
  log::warn("proxy_node", "second lost line");
  // Two warnings are written after the failure, yet notes_ holds the directory note only once.
  EXPECT_EQ(notes_,
            std::vector<std::string>{"[log] EncryptedFileWriter 创建日志目录失败 dir=" +
                                     (dir_ / "blocker" / "logs").string() + ": Not a directory\n"});
}

}  // namespace
}  // namespace quelt
