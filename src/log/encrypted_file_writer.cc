/*
 * Appends log lines to one file per day and prefix, each under an exclusive file lock. write goes
 * through write_line, which first lets reopen_if_new_day switch files and sweep the directory on a
 * new day. It then loops over passes that reopen a deleted file or rotate a full one, and finally
 * appends. append picks the plain or enciphered form from the file's size and cached first bytes,
 * and derives the keystream offset from the locked size. EncryptedWriterGuard buffers one line and
 * writes it on destruction, and two flags keep failure notes to one per outage.
 */
#include "log/encrypted_file_writer.h"

#include <fmt/format.h>

#include <utility>

#include "foundation/storage_secret.h"
#include "log/log_header.h"
#include "log/log_prefix.h"
#include "log/log_retention.h"
#include "log/log_time.h"
#include "platform/crypto.h"

namespace quelt {
namespace {

// A pass that has to reopen or rotate uses one turn. If three passes pass without an append, the
// line fails with VolumeFull.
constexpr int kMaxPasses = 3;
constexpr mode_t kLogFileMode = 0600;

// "{prefix}-{yyyymmdd}.log".
std::string log_file_name(std::string_view prefix, std::string_view date) {
  return fmt::format("{}-{}.log", prefix, date);
}

std::unexpected<LogWriteError> io_failure(fs::Error error) {
  return std::unexpected(LogWriteError{.kind = LogWriteError::Kind::Io, .io = std::move(error)});
}

// The keystream XOR of `text` from body offset `offset` (the counter block
// and the byte within it follow from the offset).
std::expected<std::string, LogWriteError> encipher(std::uint64_t offset, std::string_view text) {
  const StorageKey key = storage_key_bytes();
  const StorageIv iv = storage_iv_bytes();
  auto out = crypto::aes_ctr64_xor(
      std::string_view(reinterpret_cast<const char*>(key.data()), 16),
      std::string_view(reinterpret_cast<const char*>(iv.data()), iv.size()), offset, text);
  if (!out) {
    return std::unexpected(
        LogWriteError{.kind = LogWriteError::Kind::Cipher, .detail = out.error().message()});
  }
  return std::move(*out);
}

}  // namespace

std::string LogWriteError::message() const {
  switch (kind) {
    case Kind::Io:
      return io.message();
    case Kind::VolumeFull:
      return "log volume still full after rotation";
    case Kind::Cipher:
      return detail;
  }
  // Reached only for a kind value outside the three enumerators.
  return detail;
}

EncryptedFileWriter::EncryptedFileWriter(EncryptedFileWriterOptions options)
    : log_dir_(std::move(options.log_dir)),
      prefix_(std::move(options.prefix)),
      plaintext_(options.plaintext),
      today_(options.today ? std::move(options.today)
                           : std::function<std::string()>([] { return log_date_stamp(); })),
      current_prefix_(options.current_prefix ? std::move(options.current_prefix)
                                             : std::function<std::string()>(current_log_prefix)),
      extras_(options.extras != nullptr ? options.extras : &PENDING_STARTUP_EXTRAS),
      diagnostics_(options.diagnostics ? std::move(options.diagnostics)
                                       : DiagnosticSink(write_log_diagnostic)) {}

std::filesystem::path EncryptedFileWriter::current_path() const {
  // Uses the stored prefix and date, which only reopen_if_new_day changes. Before the first open
  // the date is empty, so the name is "{prefix}-.log".
  return log_dir_ / log_file_name(prefix_, date_);
}

bool EncryptedFileWriter::todays_file_begun() const {
  // Calls the seams afresh rather than reading prefix_ and date_, so it sees a new day or prefix
  // before any write does. A size that cannot be read counts as not begun.
  const auto size = fs::file_size(log_dir_ / log_file_name(current_prefix_(), today_()));
  return size && *size > 0;
}

std::string EncryptedFileWriter::write_header_block(const StartupExtras& extras) const {
  return build_log_header_block(extras, LogClock::now());
}

std::optional<StartupExtras> EncryptedFileWriter::extras_copy() const {
  // The guard is dropped on return, so the header block is built from this copy without holding
  // the cell's lock. nullopt means no header block is written.
  auto guard = extras_->lock_plain();
  return *guard;
}

std::expected<std::size_t, LogWriteError> EncryptedFileWriter::write(std::string_view line) {
  auto written = write_line(line);
  // Clearing the flag after a success lets the next outage be noted again.
  if (written) failure_reported_ = false;
  return written;
}

void EncryptedFileWriter::create_log_dir() {
  if (auto made = fs::create_private_dirs(log_dir_); !made) {
    note(fmt::format("[log] EncryptedFileWriter 创建日志目录失败 dir={}: {}\n", log_dir_.native(),
                     made.error().reason()));
    // Setting the flag means the first failed line of this outage adds no second note.
    failure_reported_ = true;
  }
}

std::expected<std::size_t, LogWriteError> EncryptedFileWriter::write_line(std::string_view line) {
  // The file is made current before the loop, so the first pass always has an open descriptor.
  if (auto opened = reopen_if_new_day(); !opened) return std::unexpected(opened.error());
  for (int pass = 0; pass < kMaxPasses; ++pass) {
    // A lock that cannot be taken does not stop the line: it goes in unlocked.
    auto lock = fs::FileLock::lock_fd(file_.get(), fs::LockMode::Exclusive);
    // Status is read under the lock, so the size used below is the one no other process can change
    // before this append.
    auto status = fs::status_of_fd(file_.get(), current_path());
    if (!status) return io_failure(std::move(status.error()));

    if (status->link_count == 0) {
      // Deleted while open: start a new file of the same name.
      if (lock) lock->unlock();
      // The lock is released before the descriptor is dropped, and the header state is reset so
      // the recreated file's form is read anew.
      file_.reset();
      header_state_ = HeaderState::Undetermined;
      if (auto opened = reopen_if_new_day(); !opened) return std::unexpected(opened.error());
      continue;
    }
    if (status->size >= kLogRotateSize) {
      // rotate takes its own lock on the descriptor. The next pass re-reads the status of
      // whichever file is then current.
      if (lock) lock->unlock();
      if (auto rotated = rotate(); !rotated) return std::unexpected(rotated.error());
      continue;
    }
    // Example: a 108-byte enciphered file takes the line at body offset 100, because append
    // subtracts the 8 magic bytes.
    return append(status->size, line);
  }
  return std::unexpected(LogWriteError{.kind = LogWriteError::Kind::VolumeFull});
}

std::expected<LogFileForm, LogWriteError> EncryptedFileWriter::current_form() {
  if (auto opened = reopen_if_new_day(); !opened) return std::unexpected(opened.error());
  auto status = fs::status_of_fd(file_.get(), current_path());
  if (!status) return io_failure(std::move(status.error()));
  return form_of_open_file(status->size);
}

std::expected<LogFileForm, LogWriteError> EncryptedFileWriter::form_of_open_file(
    std::uint64_t size) {
  // Only an empty file takes the writer's mode. Any begun file keeps the form its first bytes
  // show.
  if (size == 0) return plaintext_ ? LogFileForm::Plain : LogFileForm::Enciphered;
  // A file too short to hold the magic was not started by an enciphering
  // writer (or lost its start): keep it readable.
  if (size < kLogMagicSize) return LogFileForm::Plain;
  // The magic is read at most once per opened file. The result is cached until a reopen or
  // recreation resets it.
  if (header_state_ == HeaderState::Undetermined) {
    auto head = fs::read_exact_at(file_.get(), kLogMagicSize, 0, current_path());
    if (!head) return io_failure(std::move(head.error()));
    header_state_ = *head == log_header_magic() ? HeaderState::Encrypted : HeaderState::Plain;
  }
  return header_state_ == HeaderState::Encrypted ? LogFileForm::Enciphered : LogFileForm::Plain;
}

std::expected<std::size_t, LogWriteError> EncryptedFileWriter::append(std::uint64_t size,
                                                                      std::string_view line) {
  auto form = form_of_open_file(size);
  if (!form) return std::unexpected(form.error());
  if (*form == LogFileForm::Plain) return append_plain(size, line);
  // A new enciphered file gets the magic first, and its text then starts at body offset 0.
  if (size == 0) {
    if (auto written = write_whole(log_header_magic()); !written) {
      return std::unexpected(written.error());
    }
    return append_encrypted(0, line);
  }
  return append_encrypted(size - kLogMagicSize, line);
}

std::expected<std::size_t, LogWriteError> EncryptedFileWriter::append_plain(std::uint64_t size,
                                                                            std::string_view line) {
  std::size_t header_size = 0;
  // A header block goes only into an empty file, and only when startup extras exist.
  if (size == 0) {
    if (auto extras = extras_copy()) {
      const std::string header = write_header_block(*extras);
      if (auto written = write_whole(header); !written) return std::unexpected(written.error());
      header_size = header.size();
    }
  }
  if (auto written = write_whole(line); !written) return std::unexpected(written.error());
  // The state is cached as Plain only once the file holds at least the magic's size. Until then
  // form_of_open_file decides by size alone.
  if (size + header_size + line.size() >= kLogMagicSize) header_state_ = HeaderState::Plain;
  return line.size();
}

std::expected<std::size_t, LogWriteError> EncryptedFileWriter::append_encrypted(
    std::uint64_t offset, std::string_view line) {
  // Marked before writing so the next line skips reading the magic.
  header_state_ = HeaderState::Encrypted;
  // Offset 0 means an empty body. The header is enciphered from 0 and the line continues at
  // header.size(), which keeps one continuous keystream.
  if (offset == 0) {
    if (auto extras = extras_copy()) {
      const std::string header = write_header_block(*extras);
      auto sealed = encipher(0, header);
      if (!sealed) return std::unexpected(sealed.error());
      if (auto written = write_whole(*sealed); !written) return std::unexpected(written.error());
      offset = header.size();
    }
  }
  auto sealed = encipher(offset, line);
  if (!sealed) return std::unexpected(sealed.error());
  if (auto written = write_whole(*sealed); !written) return std::unexpected(written.error());
  return line.size();
}

std::expected<void, LogWriteError> EncryptedFileWriter::write_whole(std::string_view bytes) {
  // A failure leaves whatever part was already written in the file.
  if (auto written = fs::write_all(file_.get(), bytes, current_path()); !written) {
    return io_failure(std::move(written.error()));
  }
  return {};
}

std::expected<void, LogWriteError> EncryptedFileWriter::rotate() {
  // The size is checked again because another process may already have rotated and left a short
  // file. In that case nothing is done and the caller's next pass appends.
  auto status = fs::status_of_fd(file_.get(), current_path());
  if (!status) return io_failure(std::move(status.error()));
  if (status->size < kLogRotateSize) return {};

  const std::filesystem::path current = current_path();
  {
    auto lock = fs::FileLock::lock_fd(file_.get(), fs::LockMode::Exclusive);
    // Another process may have rotated already: the name then belongs to a
    // newer file, which must stay where it is.
    auto named = fs::identity_of(current);
    // Renames only when the name still refers to the file this descriptor holds, compared by
    // identity.
    if (named && *named == status->identity) {
      const std::filesystem::path rotated = log_dir_ / fmt::format("{}-{}.log.1", prefix_, date_);
      if (auto renamed = fs::rename_file(current, rotated); !renamed) {
        return io_failure(std::move(renamed.error()));
      }
    }
  }
  // Dropping the descriptor makes reopen_if_new_day open the name afresh even on the same day.
  file_.reset();
  return reopen_if_new_day();
}

std::expected<void, LogWriteError> EncryptedFileWriter::reopen_if_new_day() {
  const std::string today = today_();
  // The same day with a file already open needs nothing.
  if (today == date_ && file_) return {};

  file_.reset();
  // The first open also counts as a new day, because date_ is still empty then.
  const bool new_day = date_.empty() || date_ != today;
  date_ = today;
  std::string prefix = current_prefix_();
  // A changed prefix is adopted and noted, so the new file carries the new name.
  if (prefix != prefix_) {
    note(fmt::format("[log] 跨日轮转：日志文件名前缀刷新 old={} new={} date={}\n", prefix_, prefix,
                     today));
    prefix_ = std::move(prefix);
  }

  const std::filesystem::path path = current_path();
  auto opened = fs::open_for_append(path, kLogFileMode);
  if (!opened && opened.error().kind == fs::Error::Kind::NotFound) {
    // The directory is missing (deleted, or never made): make it and retry
    // once. A directory that cannot be made is the reason to report, not
    // the missing file.
    if (auto made = fs::create_private_dirs(log_dir_); !made) return io_failure(made.error());
    opened = fs::open_for_append(path, kLogFileMode);
  }
  if (!opened) return io_failure(std::move(opened.error()));
  file_ = std::move(*opened);
  // The freshly opened file's form is unknown until its size or magic is read.
  header_state_ = HeaderState::Undetermined;

  // Sweeping runs once per day change, after the new file is open.
  if (new_day) sweep_directory(today);
  return {};
}

void EncryptedFileWriter::sweep_directory(const std::string& today) {
  std::size_t deleted = 0;
  // Each file is removed separately. Failures are noted one by one, and a single summary counts
  // the removals.
  for (const std::filesystem::path& old : cleanup_old_logs(log_dir_, today)) {
    if (auto removed = fs::remove_existing_file(old); removed) {
      ++deleted;
    } else {
      note(fmt::format("[log] cleanup_old_logs 删除旧日志失败 file={}: {}\n", old.native(),
                       removed.error().message()));
    }
  }
  if (deleted > 0) {
    note(fmt::format("[log] cleanup_old_logs 删除保留期外的日志 dir={} 数量={}\n",
                     log_dir_.native(), deleted));
  }
  enforce_log_dir_budget(
      log_dir_, [this](std::string_view report) { note(fmt::format("{}\n", report)); }, today);
}

void EncryptedFileWriter::report_poisoned_lock_once() {
  // exchange returns the previous value, so only the first call on this writer notes the poisoned
  // lock.
  if (std::exchange(poison_reported_, true)) return;
  note("[log] 日志写入器锁中毒（持锁线程曾 panic），已恢复继续写\n");
}

void EncryptedFileWriter::report_failed_line(std::size_t size, const LogWriteError& error) {
  // The flag stays set until write succeeds, so each outage is noted once.
  if (std::exchange(failure_reported_, true)) return;
  note(
      fmt::format("[log] EncryptedWriterGuard 加密写入失败 size={}b: {}\n", size, error.message()));
}

EncryptedWriterGuard::~EncryptedWriterGuard() {
  // An empty buffer or a missing writer writes nothing.
  if (buffer_.empty() || writer_ == nullptr) return;
  try {
    auto writer = writer_->lock_plain();
    if (writer_->poisoned()) writer->report_poisoned_lock_once();
    // The whole buffer goes to the writer as one line, under the cell's lock.
    if (auto written = writer->write(buffer_); !written) {
      writer->report_failed_line(buffer_.size(), written.error());
    }
  } catch (...) {
    // Out of memory while logging: the line is lost, the program goes on.
  }
}

}  // namespace quelt
