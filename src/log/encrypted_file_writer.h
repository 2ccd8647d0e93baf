#pragma once
// The log-file writer: one file per local day and file-name prefix,
// "{prefix}-{yyyymmdd}.log" in the log directory, moved to "….log.1" when it
// reaches 48 MiB. Several processes append to the same file.
//
// Enciphered file: the 8 bytes of log_header_magic(), then the text (header
// block and lines) XORed with one continuous AES-128-CTR keystream: key =
// the storage key's first 16 bytes, counter block j = IV bytes 0-7 followed
// by (IV bytes 8-15 as a big-endian number + j) mod 2^64 in big-endian;
// keystream byte k = byte k mod 16 of AES(block k / 16). The body byte at
// file offset 8 + k is text byte k XOR keystream byte k. Plain file: the
// text alone. A file's form is fixed when it is created: a new file is
// enciphered unless the writer is in plaintext mode; an existing file whose
// first 8 bytes are the magic stays enciphered, any other existing file
// (also one of 1 to 7 bytes) stays plain.
//
// Every append holds an exclusive flock on the file and takes the keystream
// position from the file's size at that moment, never from memory, so lines
// of several processes interleave whole and all decipher. No cipher state
// survives from one line to the next.
//
// Files are created 0600 and the directory 0700. A symlink, FIFO or other
// non-regular file in the current file's place is never opened: each line
// then fails with the open error (lines must not go where a link points).
// The writer's own notes go to its diagnostic sink (standard error), never
// into a log file.
//
// An EncryptedFileWriter is not thread-safe: the process's one writer sits
// in a Cell and every line goes through EncryptedWriterGuard, which takes
// the cell's lock.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/named_lock.h"
#include "log/diagnostics.h"
#include "log/log_header.h"
#include "platform/fs.h"

namespace quelt {

// A file of this size or more is rotated before the next line: 48 MiB.
inline constexpr std::uint64_t kLogRotateSize = 50'331'648;

struct LogWriteError {
  enum class Kind {
    Io,          // an open, status, read, write or rename failed; see `io`
    VolumeFull,  // still rotating or reopening after three passes
    Cipher,      // the keystream could not be computed; see `detail`
  };
  Kind kind = Kind::Io;
  fs::Error io{};
  std::string detail{};

  // The I/O error's text, "log volume still full after rotation", or the
  // cipher failure's text.
  std::string message() const;
};

// How lines go into a log file.
enum class LogFileForm { Enciphered, Plain };

struct EncryptedFileWriterOptions {
  std::filesystem::path log_dir;
  // The prefix that current_log_prefix gave at set-up.
  std::string prefix;
  // New files are plain text (QUELT_LOG_PLAINTEXT).
  bool plaintext = false;

  // Seams; empty means the process's own: log_date_stamp,
  // current_log_prefix, PENDING_STARTUP_EXTRAS and write_log_diagnostic.
  std::function<std::string()> today{};
  std::function<std::string()> current_prefix{};
  Cell<std::optional<StartupExtras>>* extras = nullptr;
  DiagnosticSink diagnostics{};
};

class EncryptedFileWriter {
 public:
  explicit EncryptedFileWriter(EncryptedFileWriterOptions options);
  EncryptedFileWriter(EncryptedFileWriter&&) = default;
  EncryptedFileWriter& operator=(EncryptedFileWriter&&) = default;

  // Appends one complete line (rotating, reopening and creating the file as
  // needed; a directory that cannot be made fails the line with the mkdir
  // error). Returns the line's length.
  [[nodiscard]] std::expected<std::size_t, LogWriteError> write(std::string_view line);

  // Makes the log directory (0700) at set-up. A failure is noted ("[log]
  // EncryptedFileWriter 创建日志目录失败 dir={}: {}") and counts as the note
  // of report_failed_line: the lines that then fail say nothing more.
  void create_log_dir();

  // The form lines take in the current file from now on (opened, and
  // created empty when missing, as write() does): an empty file gets the
  // writer's mode, a begun one keeps its own.
  [[nodiscard]] std::expected<LogFileForm, LogWriteError> current_form();

  // Opens the current file when none is open or the local date changed.
  // On a new day (the first open included) it then deletes the files that
  // retention wants gone and enforces the directory budget, reporting on
  // the diagnostic sink.
  [[nodiscard]] std::expected<void, LogWriteError> reopen_if_new_day();

  // The header block for `extras`, stamped now.
  std::string write_header_block(const StartupExtras& extras) const;

  // The name of the current file under the stored prefix and date.
  std::filesystem::path current_path() const;

  // Whether today's file, under the prefix and date a write would take now,
  // already holds something. Nothing is opened, created or swept.
  [[nodiscard]] bool todays_file_begun() const;

  // The notes of EncryptedWriterGuard. A failed line is noted once per
  // outage: when every line fails (a home that cannot be written, a full
  // disk) the user reads why once, not once per line; after a line is
  // written again, the next failure is noted again.
  void report_poisoned_lock_once();
  void report_failed_line(std::size_t size, const LogWriteError& error);

 private:
  enum class HeaderState { Undetermined, Encrypted, Plain };

  // The form of the open file, which holds `size` bytes.
  std::expected<LogFileForm, LogWriteError> form_of_open_file(std::uint64_t size);
  std::expected<std::size_t, LogWriteError> write_line(std::string_view line);
  std::expected<std::size_t, LogWriteError> append(std::uint64_t size, std::string_view line);
  std::expected<std::size_t, LogWriteError> append_plain(std::uint64_t size, std::string_view line);
  std::expected<std::size_t, LogWriteError> append_encrypted(std::uint64_t offset,
                                                             std::string_view line);
  std::expected<void, LogWriteError> rotate();
  std::expected<void, LogWriteError> write_whole(std::string_view bytes);
  std::optional<StartupExtras> extras_copy() const;
  void sweep_directory(const std::string& today);
  void note(std::string_view text) const { diagnostics_(text); }

  std::filesystem::path log_dir_;
  std::string prefix_;
  std::string date_;  // eight digits; empty before the first open
  fs::UniqueFd file_;
  bool plaintext_;
  HeaderState header_state_ = HeaderState::Undetermined;
  bool poison_reported_ = false;
  bool failure_reported_ = false;  // since the last line that was written

  std::function<std::string()> today_;
  std::function<std::string()> current_prefix_;
  Cell<std::optional<StartupExtras>>* extras_;
  DiagnosticSink diagnostics_;
};

// The process's writer and everything that hands lines to it.
using SharedLogWriter = std::shared_ptr<Cell<EncryptedFileWriter>>;

// Collects one line and writes it through the writer when released, under
// the writer's lock. A failure is reported on the diagnostic sink ("[log]
// EncryptedWriterGuard 加密写入失败 size={}b: {}", once per outage: see
// report_failed_line) and the line is lost; a lock left poisoned by an
// earlier holder is used as it is, with one note per writer. Logging never
// stops the program.
class EncryptedWriterGuard {
 public:
  explicit EncryptedWriterGuard(SharedLogWriter writer) : writer_(std::move(writer)) {}
  ~EncryptedWriterGuard();
  EncryptedWriterGuard(const EncryptedWriterGuard&) = delete;
  EncryptedWriterGuard& operator=(const EncryptedWriterGuard&) = delete;

  // Appends to the buffer; never fails.
  void write(std::string_view bytes) { buffer_.append(bytes); }

 private:
  SharedLogWriter writer_;
  std::string buffer_;
};

}  // namespace quelt
